/*
 * Compares two version strings. parse drops anything from '+' on and splits the rest at the first
 * '-' into numeric core parts and pre-release identifiers. compareVersions compares cores part by
 * part, then whether either has a pre-release, then identifiers in turn, then identifier count. If
 * either string fails to parse, the result is empty.
 */
#include "VersionOrder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace astrelo {

namespace {

struct Version {
    std::vector<std::uint64_t> core;
    std::vector<std::string> prerelease;
};

// Empty parts are kept: "1..2" gives "1", "", "2", and an empty text gives one empty part, which
// parse then refuses.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

bool allDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<Version> parse(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    Version version;
    std::string_view core = text;
    // Only the first '-' splits, so "1.0-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (id.empty())
                return std::nullopt;
            version.prerelease.emplace_back(id);
        }
    }
    for (auto part : split(core, '.')) {
        // At most 18 digits keeps each value below 10^18, within uint64, so stoull cannot go out
        // of range. Empty parts, as in "" or "1..2", fail allDigits.
        if (!allDigits(part) || part.size() > 18)
            return std::nullopt;
        version.core.push_back(std::stoull(std::string(part)));
    }
    return version;
}

int comparePrereleaseId(const std::string& a, const std::string& b) {
    // Identifiers of up to 18 digits compare as numbers, so "beta.10" follows "beta.9". A numeric
    // identifier sorts before an alphanumeric one, and longer digit strings compare byte by byte.
    bool aNum = allDigits(a) && a.size() <= 18;
    bool bNum = allDigits(b) && b.size() <= 18;
    if (aNum && bNum) {
        auto x = std::stoull(a), y = std::stoull(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (aNum != bNum)
        return aNum ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto x = parse(a), y = parse(b);
    if (!x || !y)
        return std::nullopt;
    size_t n = std::max(x->core.size(), y->core.size());
    for (size_t i = 0; i < n; ++i) {
        // Missing core parts count as 0, so "1.2" and "1.2.0" go on to the pre-release step as
        // equals.
        auto p = i < x->core.size() ? x->core[i] : 0;
        auto q = i < y->core.size() ? y->core[i] : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }
    // A pre-release comes before the release it leads to.
    if (x->prerelease.empty() != y->prerelease.empty())
        return x->prerelease.empty() ? 1 : -1;
    size_t m = std::min(x->prerelease.size(), y->prerelease.size());
    for (size_t i = 0; i < m; ++i)
        if (int c = comparePrereleaseId(x->prerelease[i], y->prerelease[i]))
            return c;
    // With every shared identifier equal, the one with more identifiers is newer: "1.0-a" <
    // "1.0-a.1".
    if (x->prerelease.size() != y->prerelease.size())
        return x->prerelease.size() < y->prerelease.size() ? -1 : 1;
    return 0;
}

} // namespace astrelo
