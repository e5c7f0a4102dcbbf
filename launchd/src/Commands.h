#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace launchd {

struct CommandResult {
    int status = 0;
    std::string out;
    std::string err;
};

struct CommandContext {
    uid_t uid = 0;              // the caller's real user id: the only gui domain it may use
    std::string launchdProgram; // the supervisor program, started for every loaded job
};

// launchctl's command line, for the commands this layer supports:
// bootstrap gui/<uid> <plist>, bootout|enable|disable|print gui/<uid>/<label>,
// kickstart [-k] gui/<uid>/<label>, list <label>.
CommandResult runCommand(const std::vector<std::string>& args, const CommandContext& context);

// Loads one agent into the caller's domain; bootstrap and the login loader share it.
CommandResult bootstrap(const std::string& plistPath, const CommandContext& context);

} // namespace launchd
