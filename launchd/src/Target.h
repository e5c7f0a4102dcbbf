#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace launchd {

// A launchctl target: gui/<uid> (a domain) or gui/<uid>/<label> (a service).
struct Target {
    uid_t uid = 0;
    std::string label; // empty for a domain target
};

std::optional<Target> parseTarget(std::string_view text);

} // namespace launchd
