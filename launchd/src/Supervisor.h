#pragma once

#include <chrono>
#include <string>

namespace launchd {

// How long a program gets between SIGTERM and SIGKILL, and the least time between two starts
// of a job that keeps being restarted; both launchd's defaults.
inline constexpr int kExitTimeoutSeconds = 20;
inline constexpr int kThrottleSeconds = 10;
// After that deadline, how long the rest of a job's tree is given to be gone after SIGKILL.
inline constexpr auto kTreeGoneLimit = std::chrono::seconds(5);

// The descriptors bootstrap hands the supervisor: the handshake pipe, <label>.alive with the
// supervisor's lock already taken (so that the job never reads as unloaded in between), and the
// request channel opened for reading.
inline constexpr int kReadyFd = 3;
inline constexpr int kAliveFd = 4;
inline constexpr int kControlFd = 5;

// Runs one loaded job until it is booted out. The caller (the launchd program) has been
// detached by launchctl already. kReadyFd receives one byte once the job is loaded and, with
// RunAtLoad, started; it is closed without that byte when the job cannot be supervised. A
// bootstrap that stopped waiting (it gave up, or was interrupted) costs the job nothing.
//
// Requests arrive on the control channel (see ControlChannel.h); SIGTERM, too, boots the job out.
int superviseJob(const std::string& stateDir, const std::string& label);

} // namespace launchd
