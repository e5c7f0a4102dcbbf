#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

// The panel's light look, whatever the desktop's theme: colours, text styles and symbol images.
namespace PanelStyle {

inline constexpr int panelWidth = 248;
inline constexpr int panelHeight = 500;
inline constexpr int iconSlotWidth = 16;
inline constexpr double inactiveOpacity = 0.45;

QColor background(); // white 0.96
QColor primaryLabel();
QColor secondaryLabel();
QColor tertiaryLabel();
QColor accent();
QColor red();
QColor green();
QColor orange();
QColor separator();
QColor panelEdge(); // the edge around the frameless panel
QColor focusRing(); // around the control that has the keyboard focus

QFont body();
QFont callout();
QFont caption();
QFont caption2();

// A light palette for the panel and everything in it.
QPalette palette();

// The app's own "MenuBarIcon" image; null when the resource is missing.
QIcon menuBarIcon();
// A symbol image by its name: the desktop theme's icon when it has one that draws, else the
// bundled one; null for a name that neither knows.
QIcon symbol(const QString& name);
// An image drawn as a template: its shape filled with one colour, scaled to fit the size.
QPixmap templatePixmap(const QIcon& icon, QSize size, const QColor& color, qreal devicePixelRatio);

} // namespace PanelStyle
