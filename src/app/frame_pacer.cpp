#include "app/frame_pacer.h"

namespace zorvell {

FramePacer::FramePacer(std::function<void()> hold, std::function<void()> show, QObject *parent)
    : QObject(parent)
    , hold_(std::move(hold))
    , show_(std::move(show))
{
    frame_.setSingleShot(true);
    frame_.setInterval(FRAME_MS);
    connect(&frame_, &QTimer::timeout, this, &FramePacer::end_frame);
}

bool FramePacer::change()
{
    if (!frame_.isActive()) {
        frame_.start();
        return true;
    }
    if (!waiting_) {
        waiting_ = true;
        if (hold_)
            hold_();
    }
    return false;
}

void FramePacer::end_frame()
{
    if (!waiting_)
        return;
    waiting_ = false;
    show_();
    frame_.start();
}

} // namespace zorvell
