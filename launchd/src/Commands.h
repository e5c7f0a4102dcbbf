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

struct CommandContext;
using CommandRunner = CommandResult (*)(const std::vector<std::string>& args, const CommandContext& context);

struct CommandContext {
    uid_t uid = 0;              // the caller's real user id: the only gui domain it may use
    std::string launchdProgram; // the supervisor program, started for every loaded job
    // Runs bootstrap, enable and disable, the commands that read property lists. launchctl hands
    // them to the launchd program, so that `list`, which the companion runs every few seconds,
    // loads no property-list library.
    CommandRunner plistCommand = nullptr;
};

// launchctl's command line, for the commands this layer supports:
// bootstrap gui/<uid> <plist>, bootout|enable|disable|print gui/<uid>/<label>,
// kickstart [-k] gui/<uid>/<label>, list <label>.
CommandResult runCommand(const std::vector<std::string>& args, const CommandContext& context);

} // namespace launchd
