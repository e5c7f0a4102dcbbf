#include "LoginLoader.h"

#include "Files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launchd {

namespace {

// One agent is loaded by a process of its own (`launchd launchctl bootstrap`), so that a
// property list that brings the loader down costs only its own agent. Answers, when the load
// failed, what it wrote on standard error and how it ended.
std::optional<std::string> bootstrapApart(const std::string& plist, const CommandContext& context) {
    const std::string domain = "gui/" + std::to_string(context.uid);
    const char* argv[] = {context.launchdProgram.c_str(), "launchctl", "bootstrap", domain.c_str(), plist.c_str(),
                          nullptr};
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        return "cannot load: " + errorText(errno) + "\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(err[0]);
    if (spawned != 0)
        return "cannot run " + context.launchdProgram + ": " + errorText(spawned) + "\n";
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return output + "the loader ended by signal " + (name ? name : "") + " (" +
               std::to_string(WTERMSIG(status)) + ")\n";
    }
    if (WEXITSTATUS(status) != 0)
        return output.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) + "\n" : output;
    return std::nullopt; // loaded; what it wrote is a warning (about the login entry, say)
}

} // namespace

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
    for (const auto& plist : plists)
        if (auto failure = bootstrapApart(plist, context))
            failures += plist + ": " + *failure;
    return failures;
}

} // namespace launchd
