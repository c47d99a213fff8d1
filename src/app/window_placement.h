#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace zorvell {

// Where the window opens and how small it may become on a screen.
struct WindowPlacement
{
    QPoint frame_pos; // top-left corner of the window including its frame
    QSize size; // the window without its frame
    QSize minimum_size;

    bool operator==(const WindowPlacement &) const = default;
};

inline constexpr QPoint DEFAULT_WINDOW_POS { 801, 113 };
inline constexpr QSize DEFAULT_WINDOW_SIZE { 1210, 870 };
inline constexpr QSize DEFAULT_MINIMUM_SIZE { 890, 760 };

// The default place and size where the available area holds them; otherwise the default size
// cut to the area and the smallest move that brings the whole frame inside it.
WindowPlacement place_window(const QRect &available, const QMargins &frame = {});

} // namespace zorvell
