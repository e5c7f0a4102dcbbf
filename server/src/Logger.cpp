/*
 * Writes each event that passes the level threshold as one JSON line to server.log, under a mutex,
 * and also to an optional console stream as JSON or as pretty text. Until openFile succeeds, or
 * after the file is refused or cannot be rotated, fileFd_ stays -1 and only the console gets
 * lines. fileBytes_ starts from the file's size at open and grows by each line written. Once it
 * passes serverLogLimitBytes, the next write first moves server.log to server.log.old and reopens
 * a fresh file.
 */
#include "Logger.h"

#include "RequestContext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace astrelo {

namespace {

// Loops because write may take only part of the text. It retries on EINTR and gives up quietly on
// any other error or on a zero-byte write.
void writeAll(int fd, const std::string& text) {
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

std::string startLine() {
    auto now = std::chrono::system_clock::now();
    return formatJsonLine({LogLevel::Info, now, "[logger] ==== Server start " + isoTime(now) + " ====", {}, {}});
}

} // namespace

Logger::Logger(LogLevel threshold, bool jsonConsole, std::FILE* console)
    : threshold_(threshold), jsonConsole_(jsonConsole), console_(console) {}

Logger::~Logger() {
    if (fileFd_ >= 0)
        ::close(fileFd_);
}

Logger::FileOpened Logger::openFile(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    path_ = dir / "server.log";
    oldPath_ = dir / "server.log.old";
    FileOpened opened;
    opened.ok = openLocked(opened.problem);
    // A file already past the limit at start is rotated before the start line, so the start line
    // goes into the fresh file.
    if (opened.ok && fileBytes_ > serverLogLimitBytes) {
        rotateLocked();
        opened.rotated = true;
        opened.ok = fileFd_ >= 0;
    }
    if (fileFd_ >= 0)
        writeFileLocked(startLine());
    return opened;
}

bool Logger::openLocked(std::string& problem) {
    // Not through a link, and without waiting on a pipe left in its place.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        // ELOOP is what O_NOFOLLOW reports when the path is a symbolic link.
        problem = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        problem = "it is not a plain file";
        return false;
    }
    fileFd_ = fd;
    // Starting from the existing size counts what earlier runs appended toward the rotation limit.
    fileBytes_ = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void Logger::rotateLocked() {
    ::close(fileFd_);
    fileFd_ = -1;
    std::error_code ec;
    std::filesystem::rename(path_, oldPath_, ec);
    std::string problem;
    // On failure fileFd_ stays -1, so every later call to log skips the file for the rest of the
    // run.
    if (ec || !openLocked(problem)) {
        // Rather no file than one that grows without end.
        LogRecord record{LogLevel::Warn, std::chrono::system_clock::now(),
                         "[logger] server.log could not be moved aside at its size limit; logging to the "
                         "console only.",
                         {},
                         {{"path", path_.string()}, {"error", ec ? ec.message() : problem}}};
        writeConsoleLocked(record, formatJsonLine(record));
        return;
    }
    writeFileLocked(formatJsonLine({LogLevel::Info, std::chrono::system_clock::now(),
                                    "[logger] server.log reached its size limit; the lines before are in "
                                    "server.log.old.",
                                    {},
                                    {{"limitBytes", serverLogLimitBytes}}}));
}

void Logger::writeFileLocked(const std::string& line) {
    writeAll(fileFd_, line);
    fileBytes_ += line.size();
}

void Logger::writeConsoleLocked(const LogRecord& record, const std::string& json) {
    if (console_ == nullptr)
        return;
    const std::string& text = jsonConsole_ ? json : formatPrettyLine(record);
    std::fwrite(text.data(), 1, text.size(), console_);
    std::fflush(console_);
}

void Logger::log(LogLevel level, std::string msg, nlohmann::json fields) {
    if (!enabled(level))
        return;
    LogRecord record{level, std::chrono::system_clock::now(), std::move(msg), currentRequestId(),
                     std::move(fields)};
    std::string json = formatJsonLine(record);
    // An oversized line keeps a cut message (limit 4096 bytes) and swaps its fields for the full
    // line's size. For example, a 20000-byte line becomes one with cutBytes 20000.
    if (json.size() > maxLogLineBytes) {
        record.msg = cutForLog(record.msg, maxLogLineBytes / 4);
        record.fields = {{"cutBytes", json.size()}};
        json = formatJsonLine(record);
    }
    // Formatting happens before the lock. The size check, rotation and both writes happen under
    // it, so lines from different threads do not interleave.
    std::lock_guard lock(mutex_);
    if (fileFd_ >= 0) {
        // The limit is checked before writing, so the file can end up to one line past
        // serverLogLimitBytes before it rotates.
        if (fileBytes_ > serverLogLimitBytes)
            rotateLocked();
        if (fileFd_ >= 0)
            writeFileLocked(json);
    }
    writeConsoleLocked(record, json);
}

} // namespace astrelo
