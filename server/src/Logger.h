#pragma once

#include "LogFormat.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace astrelo {

// server.log is moved to server.log.old (replacing it) once it has grown past this, at start
// and while the server runs; the two files together hold about twice this.
constexpr std::uint64_t serverLogLimitBytes = 10'485'760;
// A longer event is cut down to its message: one event cannot flood the logs.
constexpr size_t maxLogLineBytes = 16 * 1024;

// Writes every event as a JSON line to server.log and to the console, the console as JSON lines
// in production and as coloured lines otherwise. Safe to call from any thread.
class Logger {
public:
    Logger(LogLevel threshold, bool jsonConsole, std::FILE* console);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    struct FileOpened {
        bool ok = false;
        bool rotated = false; // the file had grown past the limit and became server.log.old
        std::string problem;  // why it could not be opened
    };
    // Opens `dir`/server.log for appending and writes the start line. A link or anything but a
    // plain file is refused, as are folders we cannot write: the logger then writes to the
    // console only.
    FileOpened openFile(const std::filesystem::path& dir);

    void log(LogLevel level, std::string msg, nlohmann::json fields = nlohmann::json::object());
    void info(std::string msg, nlohmann::json fields = nlohmann::json::object()) {
        log(LogLevel::Info, std::move(msg), std::move(fields));
    }
    void warn(std::string msg, nlohmann::json fields = nlohmann::json::object()) {
        log(LogLevel::Warn, std::move(msg), std::move(fields));
    }
    void error(std::string msg, nlohmann::json fields = nlohmann::json::object()) {
        log(LogLevel::Error, std::move(msg), std::move(fields));
    }
    bool enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(threshold_); }

private:
    // Under mutex_.
    bool openLocked(std::string& problem);
    void rotateLocked();
    void writeFileLocked(const std::string& line);
    void writeConsoleLocked(const LogRecord& record, const std::string& json);

    LogLevel threshold_;
    bool jsonConsole_;
    std::FILE* console_;
    std::filesystem::path path_;
    std::filesystem::path oldPath_;
    int fileFd_ = -1;
    std::uint64_t fileBytes_ = 0;
    std::mutex mutex_;
};

} // namespace astrelo
