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
    bool keepAliveCrashed = false; // KeepAlive's Crashed: respawn after a crash signal
    std::string path;              // the property list it was loaded from
};

struct JobParse {
    std::optional<Job> job;
    std::string error; // why the property list was refused
};

// Reads an agent property list (XML or binary). Keys of the wrong type are ignored, as launchd
// does, except the two a job cannot run without.
JobParse parseJob(std::string_view bytes);

// The loaded copy kept in the state folder; parseJob reads it back.
std::string serializeJob(const Job& job);

// A label names files in the state folder, so it must be a plain file name.
bool isSafeLabel(std::string_view label);

// The wait statuses launchd restarts for KeepAlive Crashed.
bool isCrashSignal(int signal);

} // namespace launchd
