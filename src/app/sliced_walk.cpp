#include "app/sliced_walk.h"

#include <algorithm>
#include <limits>

namespace zorvell {

namespace {

constexpr int NEXT_SLICE_MS = 1;
constexpr SliceBudget WHOLE { std::numeric_limits<int>::max(), std::numeric_limits<qint64>::max() };

} // namespace

SliceDeadline::SliceDeadline(const SliceBudget &budget)
    : budget_(budget)
{
    clock_.start();
}

bool SliceDeadline::spent()
{
    // Every slice takes at least one item, so a walk always moves on.
    if (steps_ < std::max(1, budget_.min_steps)) {
        ++steps_;
        return false;
    }
    if (clock_.nsecsElapsed() / 1000 >= budget_.time_us)
        return true;
    ++steps_;
    return false;
}

SlicedWalk::SlicedWalk(SliceBudget budget, QObject *parent)
    : QObject(parent)
    , budget_(budget)
{
    next_.setObjectName(QStringLiteral("sliced_walk"));
    next_.setSingleShot(true);
    connect(&next_, &QTimer::timeout, this, [this] { run_slice(budget_); });
}

void SlicedWalk::start(Slice slice, Done done)
{
    finish();
    slice_ = std::move(slice);
    done_ = std::move(done);
    run_slice(budget_);
}

void SlicedWalk::finish()
{
    if (running())
        run_slice(WHOLE);
}

void SlicedWalk::cut()
{
    if (running())
        end();
}

void SlicedWalk::run_slice(const SliceBudget &budget)
{
    if (!running())
        return;
    SliceDeadline deadline(budget);
    if (slice_(deadline))
        end();
    else
        next_.start(NEXT_SLICE_MS);
}

void SlicedWalk::end()
{
    next_.stop();
    slice_ = nullptr;
    // Cleared first: done may begin the next walk.
    const Done done = std::exchange(done_, nullptr);
    if (done)
        done();
}

} // namespace zorvell
