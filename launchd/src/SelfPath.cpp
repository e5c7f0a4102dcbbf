/*
 * Finds the running program's folder by reading the /proc/self/exe link and taking that path's
 * parent.
 */
#include "SelfPath.h"

#include "Files.h"

#include <climits>
#include <unistd.h>

namespace launchd {

std::string ownFolder() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // An unreadable link yields ".", the current folder.
    if (n <= 0)
        return ".";
    return parentDir(std::string(buffer, static_cast<size_t>(n)));
}

} // namespace launchd
