#pragma once

#include <QRect>

// Where the panel opens beside the status item. Trays sit at any edge of the screen: the panel
// opens on the side of the item that faces the screen's interior, as a menu drops down under a
// menu bar at the top.
namespace PanelGeometry {

inline constexpr int width = 248;
inline constexpr int height = 500;

enum class Edge { top, bottom, left, right };

// The screen edge that holds the item. A work area that leaves the item out tells it (the desktop
// keeps its panels out of the work area); otherwise it is the edge nearest to the item, the top or
// bottom one when the item sits in a corner, as most trays run along those edges.
Edge trayEdge(const QRect& anchor, const QRect& screen, const QRect& workArea);

// All in the screen's top-left coordinates. The anchor is the item's frame (or the one point of
// the click where the tray does not tell it). The panel touches the anchor on its inner side and
// is centred on it along the tray, moved the least needed to stay inside the work area along the
// tray and pushed off the tray's strip where the work area shows one; it never covers the anchor.
QRect panelFrame(const QRect& anchor, const QRect& screen, const QRect& workArea);

} // namespace PanelGeometry
