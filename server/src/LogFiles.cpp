#include "LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace astrelo {

void emptyStreamLogs(const std::optional<std::filesystem::path>& home) {
    if (!home)
        return;
    auto dir = *home / "Library" / "Logs" / "Astrelo";
    for (const char* name : {"stdout.log", "stderr.log"}) {
        // A link is left alone, whatever it points to; so is anything but a plain file.
        int fd = ::open((dir / name).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            [[maybe_unused]] int rc = ::ftruncate(fd, 0);
        }
        ::close(fd);
    }
}

} // namespace astrelo
