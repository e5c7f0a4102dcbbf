#pragma once

#include <QRect>
#include <QRectF>

// Where the panel drops down under the status item.
namespace PanelGeometry {

inline constexpr qreal width = 248;
inline constexpr qreal height = 500;

// In coordinates whose origin is the bottom left of the main screen, y growing upwards: the panel is
// centred under the anchor (the frame that holds the item) and its top edge touches the anchor's
// bottom edge.
QRectF panelFrame(const QRectF& anchor);

// Turns a rectangle between bottom-left and top-left coordinates (the same in both directions),
// for a main screen of the given height.
QRectF flipped(const QRectF& rect, qreal mainScreenHeight);

// Moves a rectangle the least needed to lie inside an area, keeping its size: a tray at the bottom
// or the side of a screen would otherwise put the panel off screen.
QRect movedInside(const QRect& rect, const QRect& area);

} // namespace PanelGeometry
