#pragma once

#include <QWidget>

// The panel's 1-pixel edge, drawn over the outermost pixels of its window so that the panel stands
// out from a desktop as light as itself, where no frame or shadow does it.
class PanelEdge : public QWidget {
    Q_OBJECT
public:
    // Covers the whole window and follows its size.
    explicit PanelEdge(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
