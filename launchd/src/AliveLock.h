#pragma once

#include <string>
#include <sys/types.h>

namespace launchd {

// <label>.alive carries two locks: byte 0 is held by the job's supervisor for its whole life,
// byte 1 by its warden, which outlives a supervisor that dies to end what the job left. Both are
// open-file-description locks: they name no pid, so a command in another PID namespace reads
// them as well, and a lock handed down through fork or exec stays held without a gap.
enum class AliveByte : off_t { supervisor = 0, warden = 1 };

struct AliveHolders {
    bool supervisor = false;
    bool warden = false;
    bool any() const { return supervisor || warden; }
};

// Who holds the locks of `aliveFile`. Anything there that is not a regular file holds none (and
// is never opened in a way that could block).
AliveHolders aliveHolders(const std::string& aliveFile);

// Takes `byte` on `fd` without waiting; false when another holds it.
bool lockAliveByte(int fd, AliveByte byte);

} // namespace launchd
