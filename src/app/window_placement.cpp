#include "app/window_placement.h"

#include <algorithm>

namespace zorvell {

WindowPlacement place_window(const QRect &available, const QMargins &frame)
{
    const QSize frame_extra(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize room = (available.size() - frame_extra).expandedTo(QSize(0, 0));
    const QSize size = DEFAULT_WINDOW_SIZE.boundedTo(room);
    const QSize outer = size + frame_extra;
    // The default corner is kept on each axis where the window fits from there.
    const QPoint pos(std::max(available.left(),
                         std::min(DEFAULT_WINDOW_POS.x(), available.right() + 1 - outer.width())),
        std::max(available.top(),
            std::min(DEFAULT_WINDOW_POS.y(), available.bottom() + 1 - outer.height())));
    return { pos, size, DEFAULT_MINIMUM_SIZE.boundedTo(room) };
}

} // namespace zorvell
