#pragma once

#include <QString>

// Text that a feed or a server chose, as the updater's windows show it: one line of plain text of
// a sane length, whatever it holds.
namespace FeedText {

inline constexpr qsizetype versionLength = 40; // a version or a name
inline constexpr qsizetype detailLength = 300; // an address or an error in a sentence

// White space runs (line feeds included) and control characters become one space, the ends are
// trimmed, and past `maxCharacters` the text is cut and ends in "…" (never inside a character).
QString shown(const QString& text, qsizetype maxCharacters);

} // namespace FeedText
