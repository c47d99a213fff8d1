#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

namespace zorvell {

// Shows something that changes in bursts at most once a frame: a change shows in a later turn of
// the event loop, at the earliest a frame after the last showing, together with every change
// made meanwhile. Worth it where one showing repaints far more than the change: the whole task
// table, or the section behind the status line.
class FramePacer : public QObject
{
public:
    static constexpr int FRAME_MS = 40;

    // hold runs when a change starts to wait (may be empty); show shows what waited.
    FramePacer(std::function<void()> hold, std::function<void()> show);

    // A change to show; show() brings it.
    void change();
    // Tests lengthen the frame to see what it holds back.
    void set_frame_ms(int ms);

private:
    void end_frame();

    std::function<void()> hold_;
    std::function<void()> show_;
    int frame_ms_ = FRAME_MS;
    QElapsedTimer last_shown_;
    QTimer frame_; // runs while a change waits
    bool waiting_ = false;
};

} // namespace zorvell
