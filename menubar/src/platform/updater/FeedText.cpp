#include "platform/updater/FeedText.h"

#include <algorithm>

QString FeedText::shown(const QString& text, qsizetype maxCharacters) {
    QString line;
    line.reserve(std::min(text.size(), maxCharacters + 1));
    bool space = false;
    for (const QChar c : text) {
        if (line.size() > maxCharacters)
            break; // enough to know it is cut
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            space = !line.isEmpty();
            continue;
        }
        if (space)
            line.append(u' ');
        space = false;
        line.append(c);
    }
    if (line.size() <= maxCharacters)
        return line;
    qsizetype cut = maxCharacters - 1;
    if (cut > 0 && line[cut - 1].isHighSurrogate())
        --cut;
    return line.left(cut) + QChar(0x2026);
}
