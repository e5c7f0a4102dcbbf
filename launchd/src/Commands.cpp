#include "Commands.h"

#include "CommandSupport.h"
#include "Files.h"
#include "Format.h"
#include "StateDir.h"
#include "Supervisor.h"
#include "Target.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace launchd {

CommandResult fail(int status, std::string message) {
    return {status, {}, std::move(message)};
}

CommandResult usage() {
    return fail(kUsage, "Usage: launchctl bootstrap gui/<uid> <plist>\n"
                        "       launchctl bootout|enable|disable|print gui/<uid>/<label>\n"
                        "       launchctl kickstart [-k] gui/<uid>/<label>\n"
                        "       launchctl list <label>\n");
}

ServiceCall serviceTarget(const std::string& text, const CommandContext& context,
                          const std::string& failedPrefix) {
    ServiceCall call;
    auto target = parseTarget(text);
    if (!target || target->label.empty()) {
        call.error = fail(kUsage, "Unrecognized target specifier: " + text + "\n");
        return call;
    }
    if (target->uid != context.uid) {
        call.error = fail(1, failedPrefix + "1: Operation not permitted\n");
        return call;
    }
    call.target = target;
    return call;
}

std::optional<StateDir> openState(std::string& error) {
    auto state = StateDir::open(error);
    if (!state)
        error = "launchctl: " + error + "\n";
    return state;
}

namespace {

std::string notFoundInUserDomain(const std::string& label, uid_t uid) {
    return "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(uid) + "\n";
}

// Runs `act` on the loaded job under the state lock; answers `notFound` when no job has the label.
template <typename Act>
CommandResult withLoadedJob(const std::string& label, const CommandResult& notFound, Act act) {
    std::string error;
    auto state = openState(error);
    if (!state)
        return fail(1, error);
    FileLock lock(state->lockFile());
    auto loaded = findLoaded(*state, label);
    if (!loaded)
        return notFound;
    return act(*loaded);
}

CommandResult bootout(const std::vector<std::string>& args, const CommandContext& context) {
    if (args.size() != 2)
        return usage();
    auto call = serviceTarget(args[1], context, "Boot-out failed: ");
    if (call.error)
        return *call.error;
    return withLoadedJob(call.target->label, fail(3, "Boot-out failed: 3: No such process\n"),
                         [](const auto& loaded) -> CommandResult {
                             // Like launchd, return once the job is told to go; it stays listed
                             // until its program ended.
                             ::kill(loaded.supervisor, SIGTERM);
                             return {};
                         });
}

CommandResult kickstart(const std::vector<std::string>& args, const CommandContext& context) {
    bool kill = false;
    std::string targetText;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-k")
            kill = true;
        else if (targetText.empty() && !args[i].starts_with('-'))
            targetText = args[i];
        else
            return usage();
    }
    if (targetText.empty())
        return usage();
    auto call = serviceTarget(targetText, context, "Kickstart failed: ");
    if (call.error)
        return *call.error;
    const std::string& label = call.target->label;
    std::string error;
    auto state = openState(error);
    if (!state)
        return fail(1, error);
    unsigned runsBefore = 0;
    {
        FileLock lock(state->lockFile());
        auto loaded = findLoaded(*state, label);
        if (!loaded)
            return fail(kNoService, notFoundInUserDomain(label, context.uid));
        if (loaded->status.stopping)
            return fail(37, "Kickstart failed: 37: Operation already in progress\n");
        if (loaded->status.pid > 0 && !kill)
            return {};
        runsBefore = loaded->status.runs;
        ::kill(loaded->supervisor, kill ? SIGUSR2 : SIGUSR1);
    }
    // Answer once the new start has happened, so that the caller's next "list" sees its pid.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitTimeoutSeconds) +
                    kTreeGoneLimit + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (supervisorOf(state->aliveFile(label)) == 0)
            return fail(kNoService, notFoundInUserDomain(label, context.uid));
        if (readStatus(*state, label).runs > runsBefore)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fail(60, "Kickstart failed: 60: Operation timed out\n");
}

CommandResult list(const std::vector<std::string>& args) {
    if (args.size() != 2)
        return usage();
    const std::string& label = args[1];
    return withLoadedJob(label,
                         fail(kNoService, "Could not find service \"" + label + "\" in domain for port\n"),
                         [](const auto& loaded) -> CommandResult {
                             return {0, formatList(loaded), {}};
                         });
}

CommandResult print(const std::vector<std::string>& args, const CommandContext& context) {
    if (args.size() != 2)
        return usage();
    auto call = serviceTarget(args[1], context, "Print failed: ");
    if (call.error)
        return *call.error;
    const std::string& label = call.target->label;
    return withLoadedJob(label, fail(kNoService, "Bad request.\n" + notFoundInUserDomain(label, context.uid)),
                         [&](const auto& loaded) -> CommandResult {
                             return {0, formatPrint(loaded, context.uid), {}};
                         });
}

} // namespace

CommandResult runCommand(const std::vector<std::string>& args, const CommandContext& context) {
    if (args.empty())
        return usage();
    const std::string& command = args[0];
    if (command == "bootstrap" || command == "enable" || command == "disable") {
        if (!context.plistCommand)
            return fail(1, "launchctl: " + command + " is not available here\n");
        return context.plistCommand(args, context);
    }
    if (command == "bootout")
        return bootout(args, context);
    if (command == "kickstart")
        return kickstart(args, context);
    if (command == "list")
        return list(args);
    if (command == "print")
        return print(args, context);
    return fail(kUsage, "Unrecognized subcommand: " + command + "\n" + usage().err);
}

} // namespace launchd
