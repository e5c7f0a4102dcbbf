#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace launchd {

// What the supervisor publishes about its job; only the supervisor writes it.
struct JobStatus {
    pid_t pid = 0;                    // the running program, 0 when none runs; it leads its own process group
    unsigned long long startTime = 0; // the program's start (see ProcessEntry), with pid
    bool stopping = false;            // boot-out in progress
    unsigned runs = 0;                // starts attempted, failed ones included
    std::optional<int> lastWaitStatus;
    std::string spawnError; // why the last start failed before the program ran
};

std::string formatStatus(const JobStatus& status);
JobStatus parseStatus(std::string_view text);

} // namespace launchd
