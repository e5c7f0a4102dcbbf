/*
 * Reads and takes the two one-byte locks of a job's alive file. A probe asks F_OFD_GETLK whether a
 * write lock on the byte could be placed, and any conflicting holder leaves the answer's type
 * other than F_UNLCK. Reading opens its own descriptor, so locks taken through this process's
 * other descriptions are reported too. Taking uses F_OFD_SETLK, which fails at once rather than
 * waiting.
 */
#include "AliveLock.h"

#include "Files.h"

#include <fcntl.h>
#include <unistd.h>

namespace launchd {

namespace {

struct flock byteRange(AliveByte byte, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(byte);
    range.l_len = 1;
    return range;
}

bool held(int fd, AliveByte byte) {
    struct flock probe = byteRange(byte, F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

} // namespace

AliveHolders aliveHolders(const std::string& aliveFile) {
    // A missing or non-regular file reports no holders.
    int fd = openRegularFile(aliveFile, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return {};
    AliveHolders holders{held(fd, AliveByte::supervisor), held(fd, AliveByte::warden)};
    ::close(fd);
    return holders;
}

bool lockAliveByte(int fd, AliveByte byte) {
    struct flock range = byteRange(byte, F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

} // namespace launchd
