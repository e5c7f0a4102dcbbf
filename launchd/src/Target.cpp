/*
 * Turns a launchctl target string into a uid and an optional label, accepting only gui/<digits> or
 * gui/<digits>/<non-empty label>.
 */
#include "Target.h"

#include <charconv>

namespace launchd {

std::optional<Target> parseTarget(std::string_view text) {
    constexpr std::string_view prefix = "gui/";
    if (!text.starts_with(prefix))
        return std::nullopt;
    text.remove_prefix(prefix.size());
    auto slash = text.find('/');
    // With no slash, npos makes substr take the rest, so "gui/501" gives uid 501 and no label,
    // while "gui/501/a/b" gives the label "a/b".
    std::string_view digits = text.substr(0, slash);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    Target target;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), target.uid);
    // from_chars also refuses a digit string too large for uid_t, which the digit check cannot
    // catch.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    if (slash != std::string_view::npos) {
        target.label = std::string(text.substr(slash + 1));
        if (target.label.empty())
            return std::nullopt;
    }
    return target;
}

} // namespace launchd
