#pragma once

// What launchctl's commands share: their failure answers and the target and state look-ups.
#include "Commands.h"
#include "StateDir.h"
#include "Target.h"

#include <optional>
#include <string>

namespace launchd {

inline constexpr int kUsage = 64;
inline constexpr int kNoService = 113;
inline constexpr int kTimedOut = 60; // ETIMEDOUT as launchctl numbers it

CommandResult fail(int status, std::string message);
CommandResult usage();

struct ServiceCall {
    std::optional<Target> target;
    std::optional<CommandResult> error;
};

// Parses gui/<uid>/<label> and refuses another user's domain.
ServiceCall serviceTarget(const std::string& text, const CommandContext& context,
                          const std::string& failedPrefix);

// The state folder, or nothing with `error` set to launchctl's message.
std::optional<StateDir> openState(std::string& error);

} // namespace launchd
