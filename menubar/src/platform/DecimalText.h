#pragma once

#include <QStringView>
#include <optional>

// A whole number written as an optional "+" or "-" followed by one or more ASCII digits and
// nothing else (no spaces, no grouping, no other digit forms), within the signed 64-bit range.
std::optional<qint64> parseSignedDecimal(QStringView text);
