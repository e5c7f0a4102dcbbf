#pragma once

#include <string>

namespace launchd {

// Commands ask a supervisor for something through the FIFO <label>.control in the state folder,
// one byte a request; a supervisor is never signalled by its pid, which could name another
// process by the time the signal is sent (or nothing at all, from another PID namespace).
enum class Request : char { bootout = 'T', start = 'S', restart = 'K' };

enum class Delivery {
    sent,
    noSupervisor, // nobody reads the channel: the supervisor has gone
    busy,         // the channel is full: the supervisor has not read for a long while
    failed,
};

// Makes the channel and opens it for reading (and writing, so that it never reads as closed);
// the descriptor is non-blocking. -1 with errno set on failure.
int makeControlChannel(const std::string& path);

// Never waits: opening and writing are both non-blocking.
Delivery sendRequest(const std::string& path, Request request);

} // namespace launchd
