#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launchd {

// One agent as its property list defines it; only the keys this layer acts on.
struct Job {
    std::string label;
    std::vector<std::string> programArguments;
    std::optional<std::string> workingDirectory;
    std::map<std::string, std::string> environment;
    std::optional<std::string> standardOutPath;
    std::optional<std::string> standardErrorPath;
    bool runAtLoad = false;
    bool keepAlive = false;        // a KeepAlive key is present (launchd's OnDemand is its inverse)
    bool keepAliveAlways = false;  // KeepAlive true: started at load and whenever it exits
    bool keepAliveCrashed = false; // KeepAlive's Crashed: respawn after a crash signal
    std::string path;              // the property list it was loaded from
};

// The loaded copy kept in the state folder, one key and value a line, and its reader. It is not
// a property list so that the commands reading it need no property-list library.
std::string serializeJob(const Job& job);
std::optional<Job> parseLoadedJob(std::string_view text);

// A label names files in the state folder, so it must be a plain file name.
bool isSafeLabel(std::string_view label);

// The wait statuses launchd restarts for KeepAlive Crashed.
bool isCrashSignal(int signal);

} // namespace launchd
