/*
 * Reads a whole small regular file into a string, or reports in problem why it could not.
 */
#include "SmallFile.h"

#include "HttpMessage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace astrelo {

SmallFile readSmallFile(const std::filesystem::path& path, size_t maxBytes) {
    SmallFile result;
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer, so that fstat can refuse it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        result.problem = std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.problem = "it is not a plain file";
        return result;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        result.problem = "it is larger than " + std::to_string(maxBytes) + " bytes";
        return result;
    }
    // One byte more than allowed tells a file that grew since fstat.
    std::string text(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.problem = std::strerror(errno);
            return result;
        }
        // End of file stops the loop before the buffer is full, which is the usual case.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > maxBytes) {
        result.problem = "it is larger than " + std::to_string(maxBytes) + " bytes";
        return result;
    }
    text.resize(got);
    result.text = std::move(text);
    return result;
}

} // namespace astrelo
