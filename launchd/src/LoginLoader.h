#pragma once

#include "Commands.h"
#include "Loading.h"

namespace launchd {

// What launchd does at login: bootstrap every agent property list in ~/Library/LaunchAgents
// (disabled ones refuse, RunAtLoad ones start). Returns the failures' messages.
std::string loadLaunchAgents(const CommandContext& context);

} // namespace launchd
