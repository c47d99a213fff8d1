#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

namespace zorvell {

// How much of a long walk one turn of the event loop takes: at least min_steps items, then
// more until time_us have passed since the slice began. Tests shrink it to force many slices.
struct SliceBudget
{
    int min_steps = 256;
    qint64 time_us = 4000;
};

// Counts the items of one slice and says when the slice has had its share.
class SliceDeadline
{
public:
    explicit SliceDeadline(const SliceBudget &budget);
    // Asked before each item: true once the slice is to end.
    bool spent();

private:
    SliceBudget budget_;
    int steps_ = 0;
    QElapsedTimer clock_;
};

// Work over many tasks on the GUI thread, cut into slices so that the event loop keeps turning.
// The first slice runs in the call, so a short list is done when start() returns; the rest goes
// on 1 ms after each slice. One walk at a time. GUI thread only.
class SlicedWalk : public QObject
{
public:
    // Does one slice, taking items while the deadline allows; true when no item is left.
    using Slice = std::function<bool(SliceDeadline &)>;
    using Done = std::function<void()>;

    explicit SlicedWalk(SliceBudget budget, QObject *parent = nullptr);

    // Begins a walk; done runs after its last slice. A walk under way is finished first.
    void start(Slice slice, Done done);
    bool running() const { return static_cast<bool>(slice_); }
    // Does the rest of the walk now.
    void finish();
    // Ends the walk now without the rest; its done still runs.
    void cut();

private:
    void run_slice(const SliceBudget &budget);
    void end();

    SliceBudget budget_;
    Slice slice_;
    Done done_;
    QTimer next_;
};

} // namespace zorvell
