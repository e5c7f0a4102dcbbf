/*
 * Works out where the fixed-size panel opens beside the status item. usableArea picks the
 * rectangle the panel must stay inside. trayEdge decides which screen edge holds the item.
 * panelFrame uses that edge to put the panel flush against the anchor's inner side, centred along
 * the tray by centredInside. Both public functions are pure, and take the same anchor, screen and
 * work area.
 */
#include "app/PanelGeometry.h"

#include <algorithm>

namespace PanelGeometry {

namespace {

// The work area where the desktop gives one on this screen, else the whole screen.
QRect usableArea(const QRect& screen, const QRect& workArea) {
    // An empty intersection, such as a work area reported for another screen, falls back to the
    // whole screen.
    const QRect area = workArea.intersected(screen);
    return area.isEmpty() ? screen : area;
}

// The start of a span of `size` centred on another span, kept inside [low, high] where it fits.
int centredInside(int start, int length, int size, int low, int high) {
    // Example: anchor at x 1000 with width 24, panel 248, area 0..1279. Centred is 1000 + (24 -
    // 248) / 2 = 888, under the bound 1280 - 248 = 1032, so it stays. An anchor at 1250 gives
    // 1138, which is clamped to 1032.
    const int centred = start + (length - size) / 2;
    // The std::max keeps the upper bound at or above low when the panel is wider than the area, so
    // std::clamp gets ordered bounds and the result is low.
    return std::clamp(centred, low, std::max(low, high + 1 - size));
}

} // namespace

Edge trayEdge(const QRect& anchor, const QRect& screen, const QRect& workArea) {
    const QRect area = usableArea(screen, workArea);
    const QPoint middle = anchor.center();
    // Only a work area smaller than the screen reveals a reserved strip; an anchor centre outside
    // it names the edge directly.
    if (area != screen) {
        if (middle.y() < area.top())
            return Edge::top;
        if (middle.y() > area.bottom())
            return Edge::bottom;
        if (middle.x() < area.left())
            return Edge::left;
        if (middle.x() > area.right())
            return Edge::right;
    }
    const int toTop = anchor.top() - screen.top();
    const int toBottom = screen.bottom() - anchor.bottom();
    const int toLeft = anchor.left() - screen.left();
    const int toRight = screen.right() - anchor.right();
    // Ties go to top or bottom: an item touching both the top and the left edge resolves as top.
    if (std::min(toTop, toBottom) <= std::min(toLeft, toRight))
        return toTop <= toBottom ? Edge::top : Edge::bottom;
    return toLeft <= toRight ? Edge::left : Edge::right;
}

QRect panelFrame(const QRect& anchor, const QRect& screen, const QRect& workArea) {
    const QRect area = usableArea(screen, workArea);
    const int x = centredInside(anchor.left(), anchor.width(), width, area.left(), area.right());
    const int y = centredInside(anchor.top(), anchor.height(), height, area.top(), area.bottom());
    switch (trayEdge(anchor, screen, workArea)) {
    case Edge::top:
        // The max pushes the panel below a top strip even when the anchor ends above the work
        // area.
        return {x, std::max(anchor.bottom() + 1, area.top()), width, height};
    case Edge::bottom:
        // QRect::bottom() is top + height - 1, so area.bottom() + 1 is the first row past the
        // area. The panel ends at that row or at the anchor's top, whichever is higher.
        return {x, std::min(anchor.top(), area.bottom() + 1) - height, width, height};
    case Edge::left:
        return {std::max(anchor.right() + 1, area.left()), y, width, height};
    case Edge::right:
        return {std::min(anchor.left(), area.right() + 1) - width, y, width, height};
    }
    // Reached only for a value outside the four enumerators.
    return {x, anchor.bottom() + 1, width, height};
}

} // namespace PanelGeometry
