#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

// Text on at most a given number of lines, wrapped to the width it gets and cut off at its end
// with an ellipsis. It asks for the height its lines need and lets its width follow the layout.
class ElidedText : public QWidget {
    Q_OBJECT
public:
    explicit ElidedText(int maxLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    void setColor(const QColor& color);
    // The lines as drawn at a width.
    QStringList lines(int width) const;
    QStringList displayedLines() const { return lines(width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    int m_maxLines;
    QString m_text;
    QColor m_color;
};
