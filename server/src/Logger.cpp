#include "Logger.h"

#include "RequestContext.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace astrelo {

Logger::Logger(LogLevel threshold, bool jsonConsole, std::FILE* console)
    : threshold_(threshold), jsonConsole_(jsonConsole), console_(console) {}

Logger::~Logger() {
    if (fileFd_ >= 0)
        ::close(fileFd_);
}

bool Logger::openFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::lock_guard lock(mutex_);
    fileFd_ = fd;
    auto now = std::chrono::system_clock::now();
    LogRecord start{LogLevel::Info, now, "[logger] ==== Server start " + isoTime(now) + " ====", {}, {}};
    writeAll(fileFd_, formatJsonLine(start));
    return true;
}

void Logger::log(LogLevel level, std::string msg, nlohmann::json fields) {
    if (static_cast<int>(level) < static_cast<int>(threshold_))
        return;
    LogRecord record{level, std::chrono::system_clock::now(), std::move(msg), currentRequestId(),
                     std::move(fields)};
    std::string json = formatJsonLine(record);
    std::lock_guard lock(mutex_);
    if (fileFd_ >= 0)
        writeAll(fileFd_, json);
    if (console_ != nullptr) {
        const std::string& text = jsonConsole_ ? json : formatPrettyLine(record);
        std::fwrite(text.data(), 1, text.size(), console_);
        std::fflush(console_);
    }
}

void Logger::writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace astrelo
