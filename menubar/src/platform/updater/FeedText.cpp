/*
 * Collapses any text into one line, word by word: runs of white space and control or format
 * characters become single spaces. An overlong word, and then the whole line, are each cut to
 * length with a trailing ellipsis.
 */
#include "platform/updater/FeedText.h"

#include <algorithm>

namespace {

const QChar ellipsis(0x2026);

// The first `length` characters of `text` and an ellipsis, without splitting a surrogate pair.
QString cut(const QString& text, qsizetype length) {
    // One place is kept for the ellipsis, so for a length of 60 the result is 59 characters plus
    // "…". A high surrogate in the last kept place is dropped so that a pair is never split.
    qsizetype keep = length - 1;
    if (keep > 0 && text[keep - 1].isHighSurrogate())
        --keep;
    return text.left(keep) + ellipsis;
}

bool isBreak(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
}

} // namespace

QString FeedText::shown(const QString& text, qsizetype maxCharacters) {
    QString line;
    QString word;
    const auto endWord = [&] {
        if (word.isEmpty())
            return;
        if (!line.isEmpty())
            line.append(u' ');
        line.append(word.size() > wordLength ? cut(word, wordLength) : word);
        word.clear();
    };
    for (const QChar c : text) {
        // Once the line is longer than allowed, the final cut is certain, so the rest of the text
        // is not read.
        if (line.size() > maxCharacters)
            break; // enough to know it is cut
        if (isBreak(c)) {
            endWord();
        } else if (word.size() <= wordLength) {
            word.append(c);
        }
    }
    endWord();
    // The final cut runs only when the joined words exceed maxCharacters.
    return line.size() <= maxCharacters ? line : cut(line, maxCharacters);
}
