#pragma once

#include "Commands.h"

namespace launchd {

// What launchd does at login: bootstrap every agent property list in ~/Library/LaunchAgents
// (disabled ones refuse, RunAtLoad ones start), each in a process of its own, so that one that
// fails however badly costs only itself. Returns the failures' messages.
std::string loadLaunchAgents(const CommandContext& context);

} // namespace launchd
