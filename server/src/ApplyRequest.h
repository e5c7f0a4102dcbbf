#pragma once

#include "BuildInfo.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace astrelo {

class Logger;

enum class ApplyVerdict {
    Reached,  // this build is the requested one or newer: the request is done
    Pending,  // the requested build is newer than this one
    Unusable, // unreadable or broken: kept, never acted on
};

struct ApplyJudgement {
    ApplyVerdict verdict;
    std::string reason;
};

// Compares the request's `build` with our build number when both are numbers, else its
// `version` with ours.
ApplyJudgement judgeApplyRequest(std::string_view requestText, const BuildInfo& running);

// A request names a version and a build in a few fields; a larger file is no request of ours.
constexpr size_t maxApplyRequestBytes = 64 * 1024;

std::filesystem::path applyRequestPath(const std::filesystem::path& dataDir);

// True while updates/apply.json exists as a regular file.
bool applyRequested(const std::filesystem::path& dataDir);

// At start: deletes the apply request once this build has reached it, and logs what it found.
void settleApplyRequest(const std::filesystem::path& dataDir, const BuildInfo& running, Logger& log);

} // namespace astrelo
