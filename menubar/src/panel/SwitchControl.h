#pragma once

#include "panel/PlainButton.h"

// A small on/off switch that shows a value it does not own: a click, Space or Return asks for the
// opposite value through valueRequested(), and the switch moves only when its owner calls setOn().
// Screen readers meet it as a checkable control whose checked state is the owner's value.
class SwitchControl : public PlainButton {
    Q_OBJECT
public:
    explicit SwitchControl(QWidget* parent = nullptr);
    bool isOn() const { return isChecked(); }
    void setOn(bool on);
    // The track, with room around it for the focus ring.
    QSize sizeHint() const override { return QSize(26, 15) + QSize(2 * ringRoom, 2 * ringRoom); }

    static constexpr int ringRoom = 3;

signals:
    void valueRequested(bool value);

protected:
    void nextCheckState() override {} // the owner moves it, through setOn()
    void paintEvent(QPaintEvent*) override;

private:
    bool m_setByOwner = false;
};
