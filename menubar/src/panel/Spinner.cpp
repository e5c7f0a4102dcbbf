/*
 * Draws eight spokes that fade around the widget's centre, moving on one spoke every 100 ms. The
 * timer runs only between a show event and a hide event, so a hidden spinner does not repaint and
 * isSpinning() follows its visibility.
 */
#include "panel/Spinner.h"

#include "panel/PanelStyle.h"

#include <QPainter>

namespace {
constexpr int spokes = 8;
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Wrapping at spokes keeps m_step within 0..7, which the age arithmetic in paintEvent
        // relies on.
        m_step = (m_step + 1) % spokes;
        update();
    });
}

void Spinner::showEvent(QShowEvent*) {
    m_timer.start();
}
void Spinner::hideEvent(QHideEvent*) {
    m_timer.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    QColor color = PanelStyle::secondaryLabel();
    for (int i = 0; i < spokes; ++i) {
        // The spoke at the current step is darkest; the others fade behind it.
        const int age = (m_step - i + spokes) % spokes;
        // Ages 0 to 7 give alpha 1.0 down to 0.3; for example, age 3 draws at 0.7.
        color.setAlphaF(1.0f - 0.1f * age);
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(i * 360.0 / spokes);
        // After rotating, each spoke runs from radius 3 to 6, well inside the 8-pixel half width.
        painter.drawLine(QPointF(0, -3.0), QPointF(0, -6.0));
        painter.restore();
    }
}
