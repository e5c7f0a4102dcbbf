/*
 * The checked state always mirrors the owner's value. Clicks and toggles only emit valueRequested,
 * and setOn() changes the state while m_setByOwner is raised, so the toggled handler lets that one
 * change through.
 */
#include "panel/SwitchControl.h"

#include "panel/PanelStyle.h"

#include <QPainter>

SwitchControl::SwitchControl(QWidget* parent) : PlainButton(parent) {
    setCheckable(true);
    setFixedSize(sizeHint());
    // nextCheckState does nothing, so isChecked() is still the shown value here, and the request
    // is for its opposite.
    connect(this, &QAbstractButton::clicked, this, [this] { emit valueRequested(!isChecked()); });
    // An assistive tool's toggle action flips the state without a click: it becomes a request too,
    // and the switch goes on showing the owner's value.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
        if (m_setByOwner)
            return;
        // Reverting through setOn marks the toggled signal it raises again as the owner's, so that
        // signal is ignored. `checked` still holds what the tool asked for.
        setOn(!checked);
        emit valueRequested(checked);
    });
}

void SwitchControl::setOn(bool on) {
    // setChecked emits toggled before it returns, so the flag must already be set when the handler
    // runs.
    m_setByOwner = true;
    setChecked(on);
    m_setByOwner = false;
}

void SwitchControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track =
        QRectF(rect()).adjusted(ringRoom + 0.5, ringRoom + 0.5, -ringRoom - 0.5, -ringRoom - 0.5);
    const qreal radius = track.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isOn() ? PanelStyle::accent() : QColor(0, 0, 0, 40));
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 2;
    // The 12-pixel knob sits 1 pixel inside an end: x 4.5 when off, 15.5 when on.
    const qreal x = isOn() ? track.right() - 1 - knob : track.left() + 1;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 1, knob, knob));
    // The ring lies 2 pixels outside the track, inside the 3 pixels of ringRoom.
    const QRectF ring = track.adjusted(-2, -2, 2, 2);
    paintFocusRing(painter, ring, ring.height() / 2);
}
