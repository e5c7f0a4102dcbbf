#pragma once

#include <QAbstractButton>

// A small on/off switch that shows a value it does not own: a click asks for the opposite value
// through valueRequested(), and the switch moves only when its owner calls setOn().
class SwitchControl : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchControl(QWidget* parent = nullptr);
    bool isOn() const { return m_on; }
    void setOn(bool on);
    QSize sizeHint() const override { return {26, 15}; }

signals:
    void valueRequested(bool value);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool m_on = false;
};
