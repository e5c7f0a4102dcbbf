#pragma once

#include <QString>

namespace UpdateVersion {

// Orders two build versions the way release feeds expect: runs of digits compare as whole numbers,
// a missing trailing part counts as zero ("1.0" == "1.0.0"), a trailing letter part marks a
// pre-release ("1.0b1" < "1.0"), and anything from the first '-' on is ignored.
// Negative when a is older than b, zero when they are the same release, positive when newer.
int compare(const QString& a, const QString& b);

inline bool isNewer(const QString& candidate, const QString& installed) {
    return compare(candidate, installed) > 0;
}

} // namespace UpdateVersion
