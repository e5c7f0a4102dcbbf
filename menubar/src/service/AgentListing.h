#pragma once

#include "platform/ProcessRunner.h"

#include <QtGlobal>
#include <optional>

// What launchctl's "list" answer says of the agent.
struct AgentListing {
    // launchd holds the agent (the command exited with 0).
    bool loaded = false;
    // Held with a "PID" entry: its server process is alive, not merely loaded.
    bool running = false;
    // The raw wait status of the program's last exit ("LastExitStatus"; an exit with 1 shows as 256).
    std::optional<qint64> lastExitStatus;

    static AgentListing from(const ProcessResult& list);
    bool operator==(const AgentListing&) const = default;
};
