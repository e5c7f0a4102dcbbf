#pragma once

#include "LogFormat.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace astrelo {

// Looks up one environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

EnvLookup processEnvironment();

struct ServerConfig {
    int port = 3002;
    std::filesystem::path dataDir;
    std::filesystem::path logsDir;
    bool production = false;
    LogLevel logLevel = LogLevel::Info;
    // Set when LOG_LEVEL named no level we know; the logger reports it once it runs.
    std::optional<std::string> unknownLogLevel;
    int shutdownGraceMs = 3000;
};

struct ConfigResult {
    std::optional<ServerConfig> config;
    std::string error;
};

// Reads PORT, DATA_DIR, LOGS_DIR, NODE_ENV, LOG_LEVEL and ASTRELO_SHUTDOWN_GRACE_MS. Relative
// folders are taken from the working folder.
ConfigResult resolveConfig(const EnvLookup& env, const std::filesystem::path& workingDir);

// "3002" -> 3002; anything that is not plain decimal digits naming 1..65535 is refused.
std::optional<int> parsePort(const std::string& text);

} // namespace astrelo
