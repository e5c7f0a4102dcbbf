#include "LoginLoader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace launchd {

std::string loadLaunchAgents(const CommandContext& context) {
    const char* home = std::getenv("HOME");
    std::filesystem::path folder = std::filesystem::path(home ? home : "") / "Library/LaunchAgents";
    std::vector<std::string> plists;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".plist")
            plists.push_back(entry.path().string());
    std::sort(plists.begin(), plists.end());
    std::string failures;
    for (const auto& plist : plists) {
        auto result = bootstrap(plist, context);
        if (result.status != 0)
            failures += plist + ": " + result.err;
    }
    return failures;
}

} // namespace launchd
