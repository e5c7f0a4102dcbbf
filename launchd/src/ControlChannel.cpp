/*
 * Creates the FIFO that a supervisor reads one-byte requests from, and lets commands write such a
 * byte to it. makeControlChannel must run first on the reading side. Until something holds the
 * FIFO open for reading, sendRequest's open fails and reports noSupervisor.
 */
#include "ControlChannel.h"

#include "Files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launchd {

int makeControlChannel(const std::string& path) {
    // Whatever already sits under the path is unlinked first, so mkfifo does not fail with EEXIST
    // on a leftover file.
    if (!removeFile(path) || ::mkfifo(path.c_str(), 0600) != 0)
        return -1;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    // The O_NOFOLLOW open and this check refuse anything but a FIFO that was swapped in after
    // mkfifo.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

Delivery sendRequest(const std::string& path, Request request) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    // A non-blocking write-only open of a FIFO fails with ENXIO when no process has it open for
    // reading.
    if (fd < 0)
        return errno == ENXIO ? Delivery::noSupervisor : Delivery::failed;
    struct stat st {};
    Delivery delivery = Delivery::failed;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        char byte = static_cast<char>(request);
        ssize_t n;
        // A single byte is written whole or not at all, so only EINTR is retried and n is either 1
        // or negative.
        while ((n = ::write(fd, &byte, 1)) < 0 && errno == EINTR) {
        }
        // EPIPE: the reader went after the open (the caller ignores SIGPIPE).
        delivery = n == 1 ? Delivery::sent
                   : errno == EAGAIN ? Delivery::busy
                   : errno == EPIPE  ? Delivery::noSupervisor
                                     : Delivery::failed;
    }
    ::close(fd);
    return delivery;
}

} // namespace launchd
