#include "panel/PlainButton.h"

#include "panel/PanelStyle.h"

#include <QKeyEvent>
#include <QPainter>

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent) {
    // Tab reaches it; a click does not take the focus from where the user types, as on macOS.
    setFocusPolicy(Qt::TabFocus);
}

bool PlainButton::showsFocusRing() const {
    return hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void PlainButton::keyPressEvent(QKeyEvent* event) {
    // Space presses a button already; Return and Enter do as well, as they do in a menu.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !event->isAutoRepeat() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PlainButton::paintEvent(QPaintEvent*) {
    if (!showsFocusRing())
        return;
    QPainter painter(this);
    paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 5);
}

void PlainButton::paintFocusRing(QPainter& painter, const QRectF& around, qreal radius) const {
    if (!showsFocusRing())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(PanelStyle::focusRing(), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(around, radius, radius);
    painter.restore();
}
