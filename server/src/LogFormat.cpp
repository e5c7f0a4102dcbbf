/*
 * Turns a LogRecord into one output line, either a single JSON object or coloured text for a
 * terminal. Both formats read the level table below, so a level's name, label and colour are kept
 * in one place. parseLogLevel reads the same table by name. Time is split once into UTC calendar
 * parts and milliseconds, which the ISO stamp and the short clock both use.
 */
#include "LogFormat.h"

#include <array>
#include <ctime>

namespace astrelo {

namespace {

struct LevelStyle {
    LogLevel level;
    const char* name;
    const char* label;
    const char* colour;
};

// parseLogLevel looks entries up by name and styleOf looks them up by level; Silent has no colour
// sequence.
constexpr std::array<LevelStyle, 7> levelStyles{{
    {LogLevel::Trace, "trace", "TRACE", "\x1b[90m"},
    {LogLevel::Debug, "debug", "DEBUG", "\x1b[34m"},
    {LogLevel::Info, "info", "INFO", "\x1b[32m"},
    {LogLevel::Warn, "warn", "WARN", "\x1b[33m"},
    {LogLevel::Error, "error", "ERROR", "\x1b[31m"},
    {LogLevel::Fatal, "fatal", "FATAL", "\x1b[41m"},
    {LogLevel::Silent, "silent", "SILENT", ""},
}};

const LevelStyle& styleOf(LogLevel level) {
    for (const auto& style : levelStyles)
        if (style.level == level)
            return style;
    // A level missing from the table is styled as Info, entry 2.
    return levelStyles[2];
}

constexpr const char* reset = "\x1b[0m";
constexpr const char* messageColour = "\x1b[36m";
constexpr const char* dim = "\x1b[2m";

std::tm utcParts(std::chrono::system_clock::time_point time, int& millis) {
    auto since = time.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Keeps millis in 0..999 for times before the epoch, e.g. -1500 ms gives millis 500 and
    // seconds (-1500-500)/1000 = -2.
    millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
    std::time_t seconds = static_cast<std::time_t>((ms - millis) / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

} // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
    for (const auto& style : levelStyles)
        if (name == style.name)
            return style.level;
    return std::nullopt;
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    int millis = 0;
    std::tm parts = utcParts(time, millis);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

std::string formatJsonLine(const LogRecord& record) {
    // Field order is fixed so that the lines read the same way every time.
    nlohmann::ordered_json line;
    // The level is written as its number, e.g. Info as 30, not as its name.
    line["level"] = static_cast<int>(record.level);
    line["time"] = isoTime(record.time);
    if (!record.requestId.empty())
        line["requestId"] = record.requestId;
    for (const auto& [key, value] : record.fields.items())
        if (key != "level" && key != "time" && key != "msg" && key != "requestId")
            line[key] = value;
    line["msg"] = record.msg;
    // Invalid UTF-8 in any string is replaced rather than making dump throw.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string cutForLog(std::string_view text, size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    // Not inside a UTF-8 sequence.
    size_t end = limit;
    // Steps back over continuation bytes so that the cut falls on a lead byte; text[end] exists
    // because size > limit. With limit 5 and a two-byte character at bytes 4–5, end becomes 4.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size() - end) + " more bytes)";
}

std::string formatPrettyLine(const LogRecord& record) {
    int millis = 0;
    std::tm parts = utcParts(record.time, millis);
    char clock[48];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  millis);
    const auto& style = styleOf(record.level);

    std::string out;
    out += "[";
    out += clock;
    out += "] ";
    out += style.colour;
    out += style.label;
    out += reset;
    out += ": ";
    out += messageColour;
    out += record.msg;
    out += reset;
    out += "\n";
    auto field = [&out](const std::string& key, const std::string& value) {
        out += "    ";
        out += dim;
        out += key;
        out += reset;
        out += ": ";
        out += value;
        out += "\n";
    };
    if (!record.requestId.empty())
        field("requestId", record.requestId);
    for (const auto& [key, value] : record.fields.items())
        field(key, value.is_string() ? value.get<std::string>()
                                     : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return out;
}

} // namespace astrelo
