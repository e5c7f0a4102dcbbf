#pragma once

#include <chrono>
#include <string>

namespace launchd {

// How long a program gets between SIGTERM and SIGKILL, and the least time between two starts
// of a job that keeps crashing; both launchd's defaults.
inline constexpr int kExitTimeoutSeconds = 20;
inline constexpr int kThrottleSeconds = 10;
// After that deadline, how long the rest of a job's tree is given to be gone after SIGKILL.
inline constexpr auto kTreeGoneLimit = std::chrono::seconds(5);

// Runs one loaded job until it is booted out. The caller (the launchd program) has been
// detached by launchctl already. `readyFd` receives one byte once the job is loaded and, with
// RunAtLoad, started; it is closed without that byte when the job cannot be supervised.
//
// Requests arrive as signals: SIGTERM boots the job out, SIGUSR1 starts it when idle, SIGUSR2
// kills the running program and starts it again.
int superviseJob(const std::string& stateDir, const std::string& label, int readyFd);

} // namespace launchd
