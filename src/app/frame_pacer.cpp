#include "app/frame_pacer.h"

#include <algorithm>

namespace zorvell {

FramePacer::FramePacer(std::function<void()> hold, std::function<void()> show)
    : hold_(std::move(hold))
    , show_(std::move(show))
{
    frame_.setSingleShot(true);
    connect(&frame_, &QTimer::timeout, this, &FramePacer::end_frame);
}

void FramePacer::change()
{
    if (waiting_)
        return;
    waiting_ = true;
    if (hold_)
        hold_();
    // Not inside the call that changed things: its own work and the showing then take two turns
    // of the event loop instead of one.
    const qint64 since = last_shown_.isValid() ? last_shown_.elapsed() : frame_ms_;
    frame_.start(int(std::max<qint64>(0, frame_ms_ - since)));
}

void FramePacer::set_frame_ms(int ms)
{
    frame_ms_ = ms;
    if (frame_.isActive())
        frame_.start(ms);
}

void FramePacer::end_frame()
{
    waiting_ = false;
    last_shown_.start();
    show_();
}

} // namespace zorvell
