#pragma once

#include <QString>

// Text that a feed or a server chose, as the updater's windows show it: one line of plain text of
// a sane length, whatever it holds.
namespace FeedText {

inline constexpr qsizetype versionLength = 40; // a version or a name
inline constexpr qsizetype detailLength = 300; // an address or an error in a sentence
inline constexpr qsizetype wordLength = 60;    // a run without spaces, which a window cannot wrap

// White space runs (line feeds included) and control characters become one space, the ends are
// trimmed, a word past wordLength is cut, and past `maxCharacters` the text is cut; each cut ends
// in "…" and never falls inside a character.
QString shown(const QString& text, qsizetype maxCharacters);

} // namespace FeedText
