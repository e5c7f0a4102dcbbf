#pragma once

#include "Processes.h"

#include <optional>
#include <sys/types.h>

namespace launchd {

// How long a warden goes on killing what a dead supervisor left before it gives up.
inline constexpr auto kWardenLimit = std::chrono::seconds(5);

// The supervisor's link to its warden: a process of its own, made before the supervisor became
// the subreaper (so none of the job's), that holds the warden byte of <label>.alive and a handle
// on the process group of every program the supervisor starts. When the supervisor dies
// (however it dies) the link closes, and the warden kills what is left in those groups, the
// group members that outlived their program included, then lets go of its byte.
class WardenLink {
public:
    // Starts the warden; `aliveFd` is the supervisor's descriptor of <label>.alive.
    static std::optional<WardenLink> start(int aliveFd);

    WardenLink(WardenLink&& other) noexcept : socket_(other.socket_) { other.socket_ = -1; }
    WardenLink(const WardenLink&) = delete;
    WardenLink& operator=(const WardenLink&) = delete;
    ~WardenLink();

    // Hands over the group of a program just started. Never blocks; a warden that has gone
    // leaves the job to the commands' own check.
    void watch(const ProcessHandle& program, pid_t pid) const;

private:
    explicit WardenLink(int socket) : socket_(socket) {}
    int socket_ = -1;
};

} // namespace launchd
