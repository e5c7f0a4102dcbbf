#pragma once

#include <QAbstractButton>

// A button drawn as plain content, without a bezel: its whole rectangle is its hit area. The
// keyboard reaches it with Tab, presses it with Space or Return, and sees where it is by a focus
// ring that shows only while the focus came from the keyboard.
class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainButton(QWidget* parent = nullptr);

    // Whether the ring shows now: the button has the focus and the keyboard moved it there.
    bool showsFocusRing() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Draws the ring, if it shows, in the outer pixels of the button.
    void paintEvent(QPaintEvent*) override;
    // The ring around a shape of the button's own, for subclasses that draw one.
    void paintFocusRing(QPainter& painter, const QRectF& around, qreal radius) const;
};
