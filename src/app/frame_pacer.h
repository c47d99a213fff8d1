#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace zorvell {

// Shows something that changes in bursts at most once a frame. The first change of a burst shows
// at once and opens a frame; later changes within it wait and show together when it ends, and
// the frame opens again while the burst goes on. Worth it where one showing repaints far more
// than the change: the whole task table, or the section behind the status line.
class FramePacer : public QObject
{
public:
    static constexpr int FRAME_MS = 40;

    // hold runs when a change starts to wait (may be empty); show runs at the frame's end.
    FramePacer(std::function<void()> hold, std::function<void()> show, QObject *parent = nullptr);

    // True when the change may show at once; otherwise show() brings it at the frame's end.
    bool change();
    // Tests lengthen the frame to see what it holds back.
    void set_frame_ms(int ms) { frame_.setInterval(ms); }

private:
    void end_frame();

    std::function<void()> hold_;
    std::function<void()> show_;
    QTimer frame_; // runs while a change was shown within the last frame
    bool waiting_ = false; // a change waits for the frame's end
};

} // namespace zorvell
