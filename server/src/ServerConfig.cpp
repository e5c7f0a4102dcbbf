/*
 * Turns environment variables into a ServerConfig, with defaults for anything unset. Only an
 * invalid PORT fails the whole result; an unknown LOG_LEVEL is kept as a note, and a bad grace
 * value falls back to the default.
 */
#include "ServerConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace astrelo {

EnvLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr || *value == '\0')
            return std::nullopt;
        return std::string(value);
    };
}

std::optional<int> parsePort(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Checking after each digit keeps value from overflowing: "70000" gets through 7000 and is
        // refused at 70000. Leading zeros pass, so "08080" gives 8080.
        value = value * 10 + (c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    // "0" and "000" are refused here.
    if (value < 1)
        return std::nullopt;
    return value;
}

namespace {

std::filesystem::path absoluteFrom(const std::filesystem::path& base, const std::string& value) {
    std::filesystem::path p(value);
    return (p.is_absolute() ? p : base / p).lexically_normal();
}

int parseGraceMs(const std::optional<std::string>& text) {
    constexpr int fallback = 3000;
    if (!text)
        return fallback;
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    // Refuses empty text, trailing characters, infinity, NaN and negatives. For example, "2500.6"
    // gives 2501, while "-5" or "3s" gives 3000.
    if (end == text->c_str() || *end != '\0' || !std::isfinite(value) || value < 0)
        return fallback;
    // A grace beyond a day is as good as forever for a service being stopped.
    return static_cast<int>(std::lround(std::min(value, 86'400'000.0)));
}

} // namespace

ConfigResult resolveConfig(const EnvLookup& env, const std::filesystem::path& workingDir) {
    ServerConfig config;

    if (auto port = env("PORT")) {
        auto parsed = parsePort(*port);
        if (!parsed)
            return {std::nullopt,
                    "PORT must be a whole number from 1 to 65535, but it is \"" + *port + "\"."};
        config.port = *parsed;
    }

    auto dataDir = env("DATA_DIR");
    config.dataDir = dataDir ? absoluteFrom(workingDir, *dataDir) : (workingDir / "data").lexically_normal();
    // Logs go to LOGS_DIR if it is set, else into a logs folder inside an explicit DATA_DIR, else
    // to a logs folder beside the default data folder.
    if (auto logsDir = env("LOGS_DIR"))
        config.logsDir = absoluteFrom(workingDir, *logsDir);
    else if (dataDir)
        config.logsDir = config.dataDir / "logs";
    else
        config.logsDir = (workingDir / "logs").lexically_normal();

    // Any value other than exactly production, including unset, leaves production false.
    config.production = env("NODE_ENV") == std::optional<std::string>("production");

    if (auto level = env("LOG_LEVEL")) {
        if (auto parsed = parseLogLevel(*level))
            config.logLevel = *parsed;
        else
            config.unknownLogLevel = *level;
    }

    config.shutdownGraceMs = parseGraceMs(env("ASTRELO_SHUTDOWN_GRACE_MS"));
    return {config, {}};
}

} // namespace astrelo
