/*
 * Decides at start whether the update request in updates/apply.json under the data folder has been
 * met by the running build. settleApplyRequest reads the file with a size cap and passes its text
 * to judgeApplyRequest. That function compares the request's build number, or else its version,
 * with the running BuildInfo. The verdict decides whether the file is deleted or kept, and every
 * outcome is logged.
 */
#include "ApplyRequest.h"

#include "Logger.h"
#include "SmallFile.h"
#include "VersionOrder.h"

#include <nlohmann/json.hpp>

namespace astrelo {

ApplyJudgement judgeApplyRequest(std::string_view requestText, const BuildInfo& running) {
    // With exceptions off, text that is not JSON yields a discarded value instead of throwing.
    auto request = nlohmann::json::parse(requestText, nullptr, false);
    if (request.is_discarded())
        return {ApplyVerdict::Unusable, "it is not JSON"};
    if (!request.is_object())
        return {ApplyVerdict::Unusable, "it is not a JSON object"};

    auto build = request.find("build");
    // The build number is used only when the request's is a number and this build knows its own;
    // otherwise the version is compared.
    if (build != request.end() && build->is_number() && running.buildNumber) {
        // Compared as JSON numbers: a requested 41.5 against a running 42 counts as reached, and a
        // requested 43 stays pending.
        bool reached = nlohmann::json(*running.buildNumber) >= *build;
        return {reached ? ApplyVerdict::Reached : ApplyVerdict::Pending,
                "requested build " + build->dump() + ", running build " +
                    std::to_string(*running.buildNumber)};
    }

    auto version = request.find("version");
    if (version == request.end() || !version->is_string())
        return {ApplyVerdict::Unusable, "it names no build or version this build can compare with"};
    if (!running.version)
        return {ApplyVerdict::Unusable, "this build does not know its own version"};
    auto wanted = version->get<std::string>();
    // An empty result is reported as the wanted text not being a version; a result of 0 or more
    // counts as reached.
    auto order = compareVersions(*running.version, wanted);
    if (!order)
        return {ApplyVerdict::Unusable, "\"" + wanted + "\" is not a version"};
    return {*order >= 0 ? ApplyVerdict::Reached : ApplyVerdict::Pending,
            "requested version " + wanted + ", running version " + *running.version};
}

std::filesystem::path applyRequestPath(const std::filesystem::path& dataDir) {
    return dataDir / "updates" / "apply.json";
}

bool applyRequested(const std::filesystem::path& dataDir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(applyRequestPath(dataDir), ec);
}

void settleApplyRequest(const std::filesystem::path& dataDir, const BuildInfo& running, Logger& log) {
    if (!applyRequested(dataDir))
        return;
    auto path = applyRequestPath(dataDir);
    // A file that cannot be read is kept rather than deleted, so a later start can judge it again.
    auto file = readSmallFile(path, maxApplyRequestBytes);
    if (!file.text) {
        log.warn("[update] The apply request could not be read and was kept: " + file.problem + ".",
                 {{"path", path.string()}});
        return;
    }
    auto judgement = judgeApplyRequest(*file.text, running);
    switch (judgement.verdict) {
    case ApplyVerdict::Reached: {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing, so start-up goes
        // on.
        std::filesystem::remove(path, ec);
        if (ec)
            log.warn("[update] The fulfilled apply request could not be removed.",
                     {{"path", path.string()}, {"error", ec.message()}});
        else
            log.info("[update] Removed the apply request: this build has reached it.",
                     {{"detail", judgement.reason}});
        break;
    }
    case ApplyVerdict::Pending:
        log.info("[update] An apply request for a newer build is pending.", {{"detail", judgement.reason}});
        break;
    case ApplyVerdict::Unusable:
        log.warn("[update] The apply request is broken and was kept: " + judgement.reason + ".",
                 {{"path", path.string()}});
        break;
    }
}

} // namespace astrelo
