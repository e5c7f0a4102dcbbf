/*
 * File helpers for the state folder. Every open passes O_NONBLOCK and checks the file type with
 * fstat, so a FIFO or device found in a file's place is refused rather than waited on. readFile
 * caps what it reads. writeFileAtomic replaces a file through a temporary name and a rename.
 * makeDirs creates missing folders. FileLock takes an exclusive flock by polling until a deadline.
 */
#include "Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace launchd {

int openRegularFile(const std::string& path, int flags) {
    // O_NONBLOCK stays on the returned descriptor; it has no effect on reads and writes of a
    // regular file.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (error == 0)
        return fd;
    ::close(fd);
    errno = error;
    return -1;
}

ReadResult readFile(const std::string& path, size_t limit) {
    ReadResult result;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.reason = errorText(errno);
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.reason = errorText(errno);
    } else if (S_ISDIR(st.st_mode)) {
        result.reason = errorText(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        result.reason = "Not a regular file";
    } else if (static_cast<size_t>(st.st_size) > limit) {
        result.reason = "Larger than " + std::to_string(limit) + " bytes";
    }
    if (!result.reason.empty()) {
        ::close(fd);
        return result;
    }
    result.bytes.reserve(static_cast<size_t>(st.st_size));
    // The size may change while we read; never take more than the limit.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.reason = errorText(errno);
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        // With the default limit of 1048576 bytes, a file of exactly that size fits in sixteen
        // 65536-byte reads. A file that grows past the limit during the read is refused.
        if (result.bytes.size() + static_cast<size_t>(n) > limit) {
            result.reason = "Larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return result;
        }
        result.bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    result.ok = true;
    return result;
}

bool writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
    // The pid suffix gives each process its own temporary name; pid 4242 writes "<path>.tmp.4242".
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    // O_EXCL: whatever a crash or someone else left under that name (a FIFO would block an
    // O_TRUNC open for good) is removed, never opened.
    int fd = -1;
    // First try: EEXIST removes the stale name and loops once more. A second EEXIST also removes
    // it, but the loop then ends with fd still -1, and the function returns false.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && (errno != EEXIST || !removeFile(temp)))
            return false;
    }
    if (fd < 0)
        return false;
    bool written = true;
    size_t done = 0;
    while (written && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            written = false;
        else
            done += static_cast<size_t>(n);
    }
    // The umask may have narrowed the mode the file was created with.
    written = written && ::fchmod(fd, mode) == 0;
    int saved = errno;
    written = ::close(fd) == 0 && written;
    // The rename happens only after close succeeds, so the new contents appear under path only
    // once fully written.
    if (written && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    saved = errno ? errno : saved;
    removeFile(temp);
    // Restored after removeFile so that unlinking the temporary file does not replace the error
    // the caller sees.
    errno = saved;
    return false;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    std::string parent = parentDir(path);
    // Recursion walks up to the first existing folder. For "/a/b" it tries "/a", then "/", which
    // exists. A relative "x" has an empty parent and stops there.
    if (!parent.empty() && parent != path && !makeDirs(parent, 0755))
        return false;
    // EEXIST is tolerated because another process may create the folder meanwhile; the stat below
    // then confirms it really is a folder.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    // A path like "/x" has the root as its parent, not an empty string.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string errorText(int error) {
    return std::strerror(error);
}

FileLock::FileLock(const std::string& path, std::chrono::milliseconds limit) {
    // Read-only is enough for flock, and works in a folder that has become read-only.
    int fd = openRegularFile(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // The lock file is created only when missing. O_EXCL makes a concurrent creator lose with
        // EEXIST, and it then reopens the winner's file.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            fd = openRegularFile(path, O_RDONLY | O_NOFOLLOW);
    }
    if (fd < 0) {
        error_ = "cannot open " + path + ": " + errorText(errno);
        return;
    }
    // No blocking flock: a stopped holder would stop us with it. Short steps at first, since
    // holders keep the lock for a few milliseconds.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    // The pause doubles from 1 ms: 1, 2, 4, 8, 16, then 25 ms from then on. Each sleep is cut to
    // the time left before the deadline.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        // EINTR is retried like contention; any other flock error ends the attempt at once.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = "cannot lock " + path + ": " + errorText(errno);
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timedOut_ = true;
            error_ = "timed out waiting for the lock on " + path;
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
    ::close(fd);
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace launchd
