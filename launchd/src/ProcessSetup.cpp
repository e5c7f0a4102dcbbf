#include "ProcessSetup.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace launchd {

bool prepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0)
            continue;
        // open() takes the lowest free number, which is this one.
        int null = ::open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                ::close(null);
            return false;
        }
    }
    return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

} // namespace launchd
