/*
 * Keeps a transparent child widget over its window's whole rectangle and paints a one-pixel border
 * on it in the panel edge colour. The constructor sizes the overlay to the window and installs
 * itself as the window's event filter. The filter then resizes it on each window resize and raises
 * it whenever a child is added, so content added later never covers the edge.
 */
#include "panel/PanelEdge.h"

#include "panel/PanelStyle.h"

#include <QEvent>
#include <QPainter>

PanelEdge::PanelEdge(QWidget* window) : QWidget(window) {
    // Clicks pass through to the controls beneath, so the overlay never blocks input.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    raise();
}

bool PanelEdge::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent()) {
        if (event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        else if (event->type() == QEvent::ChildAdded)
            raise(); // stays above the content
    }
    return QWidget::eventFilter(watched, event);
}

void PanelEdge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    painter.setBrush(PanelStyle::panelEdge());
    const QRect r = rect();
    // Four 1-pixel strips: exact pixels whatever the painter's pen rules.
    painter.drawRect(QRect(r.left(), r.top(), r.width(), 1));
    painter.drawRect(QRect(r.left(), r.bottom(), r.width(), 1));
    // The side strips start one pixel down and are two pixels shorter so the corners are not
    // painted twice, which would darken them under the translucent edge colour.
    painter.drawRect(QRect(r.left(), r.top() + 1, 1, r.height() - 2));
    painter.drawRect(QRect(r.right(), r.top() + 1, 1, r.height() - 2));
}
