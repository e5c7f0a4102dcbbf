#include "LogFiles.h"

namespace astrelo {

bool rotateServerLog(const std::filesystem::path& logsDir) {
    std::error_code ec;
    auto log = logsDir / "server.log";
    auto size = std::filesystem::file_size(log, ec);
    if (ec || size <= serverLogLimitBytes)
        return false;
    std::filesystem::rename(log, logsDir / "server.log.old", ec);
    return !ec;
}

void emptyStreamLogs(const std::optional<std::filesystem::path>& home) {
    if (!home)
        return;
    auto dir = *home / "Library" / "Logs" / "Astrelo";
    for (const char* name : {"stdout.log", "stderr.log"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / name, ec))
            std::filesystem::resize_file(dir / name, 0, ec);
    }
}

} // namespace astrelo
