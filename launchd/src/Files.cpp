#include "Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launchd {

ReadResult readFile(const std::string& path) {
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
    } else if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        result.reason = "Larger than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    if (!result.reason.empty()) {
        ::close(fd);
        return result;
    }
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
        if (result.bytes.size() + static_cast<size_t>(n) > kMaxFileBytes) {
            result.reason = "Larger than " + std::to_string(kMaxFileBytes) + " bytes";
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
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = parentDir(path);
    if (!parent.empty() && parent != path && !makeDirs(parent, 0755))
        return false;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string errorText(int error) {
    return std::strerror(error);
}

FileLock::FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace launchd
