#pragma once

#include <string>

namespace launchd {

// The folder of the running program; the supervisor program lives beside launchctl.
std::string ownFolder();
inline std::string launchdProgramPath() {
    return ownFolder() + "/launchd";
}

} // namespace launchd
