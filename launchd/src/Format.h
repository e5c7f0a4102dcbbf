#pragma once

#include "StateDir.h"

#include <string>
#include <sys/types.h>

namespace launchd {

// `launchctl list <label>`: launchd's dictionary, "PID" only while the program runs and
// "LastExitStatus" as the raw wait status.
std::string formatList(const LoadedJob& loaded);

// `launchctl print gui/<uid>/<label>`.
std::string formatPrint(const LoadedJob& loaded, uid_t uid);

} // namespace launchd
