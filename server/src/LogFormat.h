#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace astrelo {

enum class LogLevel { Trace = 10, Debug = 20, Info = 30, Warn = 40, Error = 50, Fatal = 60, Silent = 100 };

// "trace" .. "fatal" and "silent", as LOG_LEVEL names them.
std::optional<LogLevel> parseLogLevel(std::string_view name);

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::chrono::system_clock::time_point time;
    std::string msg; // starts with a bracketed component tag, as "[server] ..."
    std::string requestId;
    nlohmann::json fields = nlohmann::json::object();
};

// 2026-12-16T22:37:02.123Z
std::string isoTime(std::chrono::system_clock::time_point time);

// One JSON object on one line, with a trailing newline.
std::string formatJsonLine(const LogRecord& record);

// The text as one log line may carry it: past `limit` bytes, its start and how much was left out.
std::string cutForLog(std::string_view text, size_t limit = 200);

// "[22:37:02.123] INFO: [server] msg" in colour, each field on its own indented line below.
std::string formatPrettyLine(const LogRecord& record);

} // namespace astrelo
