#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace astrelo {

// This build's identity, from the package.json that ships beside the executable.
struct BuildInfo {
    std::optional<std::string> version;
    std::optional<std::int64_t> buildNumber;
    // Why a value is missing, for the log; empty when both were read.
    std::string problem;
};

// package.json describes one build in a few fields; a larger file is not read.
constexpr size_t maxPackageJsonBytes = 1024 * 1024;

// `buildNumber` counts only as a JSON whole number in the signed 64-bit range, the rule the
// companion applies to the same file.
BuildInfo readBuildInfo(const std::filesystem::path& packageJson);

// The folder holding the running executable (symbolic links resolved).
std::filesystem::path executableDir();

} // namespace astrelo
