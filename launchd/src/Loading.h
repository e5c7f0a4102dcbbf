#pragma once

#include "Commands.h"

namespace launchd {

// The commands that read or write property lists: bootstrap, enable and disable.
CommandResult runPlistCommand(const std::vector<std::string>& args, const CommandContext& context);

// Loads one agent into the caller's domain; bootstrap and the login loader share it.
CommandResult bootstrap(const std::string& plistPath, const CommandContext& context);

} // namespace launchd
