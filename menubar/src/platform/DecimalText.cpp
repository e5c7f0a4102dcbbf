/*
 * Parses by hand so that every character is checked and overflow is caught before it happens,
 * accumulating the value negated.
 */
#include "platform/DecimalText.h"

#include <limits>

std::optional<qint64> parseSignedDecimal(QStringView text) {
    qsizetype i = 0;
    const bool negative = !text.isEmpty() && text[0] == u'-';
    if (!text.isEmpty() && (text[0] == u'+' || negative))
        ++i;
    // An empty text or a bare sign has no digits.
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number, whose range holds the smallest value too.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // This check keeps value * 10 - digit at or above lowest. "-9223372036854775808" reaches
        // lowest exactly, and without the minus it is rejected below.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}
