#include "app/PanelGeometry.h"

#include <algorithm>

namespace PanelGeometry {

QRectF panelFrame(const QRectF& anchor) {
    return {anchor.center().x() - width / 2, anchor.top() - height, width, height};
}

QRectF flipped(const QRectF& rect, qreal mainScreenHeight) {
    return {rect.x(), mainScreenHeight - rect.y() - rect.height(), rect.width(), rect.height()};
}

QRect movedInside(const QRect& rect, const QRect& area) {
    if (area.isEmpty())
        return rect;
    QRect moved = rect;
    moved.moveLeft(
        std::clamp(rect.left(), area.left(), std::max(area.left(), area.right() + 1 - rect.width())));
    moved.moveTop(
        std::clamp(rect.top(), area.top(), std::max(area.top(), area.bottom() + 1 - rect.height())));
    return moved;
}

} // namespace PanelGeometry
