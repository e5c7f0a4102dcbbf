#pragma once

#include "LogFormat.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace astrelo {

// Writes every event as a JSON line to server.log and to the console, the console as JSON lines
// in production and as coloured lines otherwise. Safe to call from any thread.
class Logger {
public:
    Logger(LogLevel threshold, bool jsonConsole, std::FILE* console);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens the log file for appending and writes the start line; false (with errno) when it
    // cannot be opened, and the logger then writes to the console only.
    bool openFile(const std::filesystem::path& path);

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

private:
    void writeAll(int fd, const std::string& text);

    LogLevel threshold_;
    bool jsonConsole_;
    std::FILE* console_;
    int fileFd_ = -1;
    std::mutex mutex_;
};

} // namespace astrelo
