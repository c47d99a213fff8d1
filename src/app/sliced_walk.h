#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace zorvell {

// How much of a long walk one turn of the event loop takes: chunks of `chunk` items, each with
// what follows it (telling the view, handing changes to the writer), until time_us have passed.
// Tests shrink it to force many slices.
struct SliceBudget
{
    int chunk = 512;
    qint64 time_us = 4000;
};

// Work over many tasks on the GUI thread, cut into slices so that the event loop keeps turning.
// The first slice runs in the call, so a list of one chunk is done when start() returns; the
// rest goes on 1 ms after each slice. One walk at a time. GUI thread only.
class SlicedWalk : public QObject
{
public:
    // Does up to count items and what follows them; true when no item is left.
    using Step = std::function<bool(int count)>;
    using Done = std::function<void()>;

    explicit SlicedWalk(SliceBudget budget, QObject *parent = nullptr);

    // Begins a walk; done runs after its last item. A walk under way is finished first.
    void start(Step step, Done done);
    // The same, for work that no one waits on: its first slice too comes after the call.
    void start_later(Step step, Done done);
    bool running() const { return static_cast<bool>(step_); }
    // Does the rest of the walk now.
    void finish();
    // Ends the walk now without the rest; its done still runs.
    void cut();

private:
    void run_slice();
    void end();

    SliceBudget budget_;
    Step step_;
    Done done_;
    QTimer next_;
};

} // namespace zorvell
