/*
 * lines() does the work: it lays the text out with QTextLayout at a width, keeps at most
 * m_maxLines lines and elides the remainder into the last one. heightForWidth and paintEvent both
 * call it, so the height asked for and the lines drawn agree. setText and font changes call
 * updateGeometry so the parent layout asks again.
 */
#include "panel/ElidedText.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

ElidedText::ElidedText(int maxLines, QWidget* parent) : QWidget(parent), m_maxLines(maxLines) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width makes the parent layout query heightForWidth with the width it assigns.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedText::setText(const QString& text) {
    // The same text returns early, skipping relayout and repaint.
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ElidedText::setColor(const QColor& color) {
    m_color = color;
    update();
}

QStringList ElidedText::lines(int width) const {
    QStringList result;
    // Empty text or a zero width gives no lines.
    if (m_text.isEmpty() || width <= 0)
        return result;
    QString text = m_text;
    // Newlines become LineSeparator, which QTextLayout treats as a forced break inside one
    // paragraph.
    text.replace(u'\n', QChar::LineSeparator);
    const QFontMetrics metrics(font());
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (int n = 0; n < m_maxLines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const int start = line.textStart();
        const bool last = n == m_maxLines - 1;
        // Example with maxLines 2 and text wrapping to three lines: the second line is last and
        // more is true. It then takes the whole rest from its start, with separators turned to
        // spaces, elided at the width.
        const bool more = start + line.textLength() < text.size();
        if (last && more) {
            // The rest goes on this line, cut off at its end.
            QString rest = text.mid(start);
            rest.replace(QChar::LineSeparator, u' ');
            result << metrics.elidedText(rest, Qt::ElideRight, width);
        } else {
            // Only the white space at a wrap point goes; spaces the text starts with are shown.
            QString shown = text.mid(start, line.textLength()).remove(QChar::LineSeparator);
            // Trailing white space is chopped only where more text follows the wrap; the final
            // line keeps its own.
            if (more)
                while (!shown.isEmpty() && shown.back().isSpace())
                    shown.chop(1);
            result << shown;
        }
    }
    layout.endLayout();
    return result;
}

QSize ElidedText::sizeHint() const {
    const QFontMetrics metrics(font());
    QString firstLine = m_text.section(u'\n', 0, 0);
    // The preferred size is the first line unwrapped, one line high; the real height comes from
    // heightForWidth.
    return {metrics.horizontalAdvance(firstLine), metrics.lineSpacing()};
}

QSize ElidedText::minimumSizeHint() const {
    return {0, m_text.isEmpty() ? 0 : QFontMetrics(font()).lineSpacing()};
}

int ElidedText::heightForWidth(int width) const {
    // Even no lines answer one line's height, unlike minimumSizeHint, which gives zero for empty
    // text.
    const qsizetype count = std::max<qsizetype>(1, lines(width).size());
    return int(count) * QFontMetrics(font()).lineSpacing();
}

void ElidedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    // Until setColor is called, m_color is invalid and the palette's text colour is used.
    painter.setPen(m_color.isValid() ? m_color : palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    int y = 0;
    for (const QString& line : displayedLines()) {
        painter.drawText(QRect(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

void ElidedText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}
