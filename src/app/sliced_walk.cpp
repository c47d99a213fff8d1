/*
 * Runs long work in time-limited slices, with a single-shot timer between them that gives the
 * event loop its turn. start() runs the first slice itself, start_later() leaves it to the timer,
 * and both first finish a walk under way. A set step_ is what marks a walk as running.
 */
#include "app/sliced_walk.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>

namespace zorvell {

namespace {

constexpr int NEXT_SLICE_MS = 1;

} // namespace

SlicedWalk::SlicedWalk(SliceBudget budget, QObject *parent)
    : QObject(parent)
    , budget_(budget)
{
    // Every chunk takes at least one item, so a walk always moves on.
    budget_.chunk = std::max(1, budget_.chunk);
    next_.setObjectName(QStringLiteral("sliced_walk"));
    next_.setSingleShot(true);
    connect(&next_, &QTimer::timeout, this, [this] { run_slice(); });
}

void SlicedWalk::start(Step step, Done done)
{
    finish();
    step_ = std::move(step);
    done_ = std::move(done);
    run_slice();
}

void SlicedWalk::start_later(Step step, Done done)
{
    finish();
    step_ = std::move(step);
    done_ = std::move(done);
    next_.start(NEXT_SLICE_MS);
}

void SlicedWalk::finish()
{
    if (!running())
        return;
    step_(std::numeric_limits<int>::max());
    end();
}

void SlicedWalk::cut()
{
    if (running())
        end();
}

void SlicedWalk::run_slice()
{
    if (!running())
        return;
    QElapsedTimer slice;
    slice.start();
    // A slice takes at least one chunk, even with a budget of 0; with 4000 it ends after the first
    // chunk that finishes at or past 4 ms.
    do {
        if (step_(budget_.chunk)) {
            end();
            return;
        }
    } while (slice.nsecsElapsed() / 1000 < budget_.time_us);
    next_.start(NEXT_SLICE_MS);
}

void SlicedWalk::end()
{
    next_.stop();
    step_ = nullptr;
    // Cleared first: done may begin the next walk.
    const Done done = std::exchange(done_, nullptr);
    if (done)
        done();
}

} // namespace zorvell
