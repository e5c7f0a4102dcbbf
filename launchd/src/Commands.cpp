#include "Commands.h"

#include "AliveLock.h"
#include "CommandSupport.h"
#include "ControlChannel.h"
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

// kickstart answers within this, below the 30 s its callers give a command (the companion's
// runner does): the exit time-out, the limit for the rest of the tree after SIGKILL, and a margin
// for the start itself. The wait for the state folder's lock is part of it.
constexpr auto kKickstartLimit =
    std::chrono::seconds(kExitTimeoutSeconds) + kTreeGoneLimit + std::chrono::seconds(2);

std::string notFoundInUserDomain(const std::string& label, uid_t uid) {
    return "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(uid) + "\n";
}

CommandResult timedOut(const std::string& failedPrefix, const FileLock& lock) {
    return fail(kTimedOut, failedPrefix + "60: Operation timed out\nlaunchctl: " + lock.error() + "\n");
}

// Whether a command only reads the job (list, print) or changes it.
enum class Access { read, change };

// How long a read waits for a supervisor to publish its program's exit: it does so within
// milliseconds, unless its writes fail, and then the stale rest of the status is shown.
constexpr auto kPublishedExitWait = std::chrono::milliseconds(1000);

// Runs `act` on the loaded job; answers `notFound` when no job has the label. A command that
// changes the job acts under the state lock, and fails when it cannot take it in time (a
// stopped holder). One that only reads answers from what it can read without the lock then,
// and acts after letting go of it.
template <typename Act>
CommandResult withLoadedJob(const std::string& label, const CommandResult& notFound,
                            const std::string& failedPrefix, Access access, Act act) {
    std::string error;
    auto state = openState(error);
    if (!state)
        return fail(1, error);
    std::optional<LoadedJob> loaded;
    {
        FileLock lock(state->lockFile(), kCommandLockLimit);
        if (!lock.locked() && access == Access::change)
            return timedOut(failedPrefix, lock);
        loaded = findLoaded(*state, label, lock.locked() ? Cleanup::allowed : Cleanup::none);
        if (!loaded)
            return notFound;
        if (access == Access::change)
            return act(*state, *loaded);
    }
    awaitPublishedExit(*state, label, *loaded, kPublishedExitWait);
    return act(*state, *loaded);
}

CommandResult bootout(const std::vector<std::string>& args, const CommandContext& context) {
    if (args.size() != 2)
        return usage();
    const std::string failed = "Boot-out failed: ";
    auto call = serviceTarget(args[1], context, failed);
    if (call.error)
        return *call.error;
    const std::string& label = call.target->label;
    return withLoadedJob(label, fail(3, failed + "3: No such process\n"), failed, Access::change,
                         [&](const StateDir& state, const LoadedJob& loaded) -> CommandResult {
                             // Like launchd, return once the job is told to go; it stays listed
                             // until its program ended. One whose supervisor has gone is being
                             // ended by its warden already.
                             if (!loaded.supervised)
                                 return {};
                             switch (sendRequest(state.controlFile(label), Request::bootout)) {
                             case Delivery::sent:
                             case Delivery::noSupervisor:
                                 return {};
                             case Delivery::busy:
                                 return fail(kTimedOut, failed + "60: Operation timed out\n");
                             case Delivery::failed:
                                 break;
                             }
                             return fail(5, failed + "5: Input/output error\n");
                         });
}

CommandResult kickstart(const std::vector<std::string>& args, const CommandContext& context) {
    const auto deadline = std::chrono::steady_clock::now() + kKickstartLimit;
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
    const std::string failed = "Kickstart failed: ";
    auto call = serviceTarget(targetText, context, failed);
    if (call.error)
        return *call.error;
    const std::string& label = call.target->label;
    std::string error;
    auto state = openState(error);
    if (!state)
        return fail(1, error);
    unsigned runsBefore = 0;
    {
        FileLock lock(state->lockFile(), kCommandLockLimit);
        if (!lock.locked())
            return timedOut(failed, lock);
        auto loaded = findLoaded(*state, label, Cleanup::allowed);
        if (!loaded)
            return fail(kNoService, notFoundInUserDomain(label, context.uid));
        if (loaded->status.stopping)
            return fail(37, failed + "37: Operation already in progress\n");
        if (loaded->status.pid > 0 && !kill)
            return {};
        runsBefore = loaded->status.runs;
        switch (sendRequest(state->controlFile(label), kill ? Request::restart : Request::start)) {
        case Delivery::sent:
            break;
        case Delivery::noSupervisor:
            return fail(kNoService, notFoundInUserDomain(label, context.uid));
        case Delivery::busy:
            return fail(kTimedOut, failed + "60: Operation timed out\n");
        case Delivery::failed:
            return fail(5, failed + "5: Input/output error\n");
        }
    }
    // Answer once the new start has happened, so that the caller's next "list" sees its pid.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!aliveHolders(state->aliveFile(label)).supervisor)
            return fail(kNoService, notFoundInUserDomain(label, context.uid));
        if (readStatus(*state, label).runs > runsBefore)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fail(kTimedOut, failed + "60: Operation timed out\n");
}

CommandResult list(const std::vector<std::string>& args) {
    if (args.size() != 2)
        return usage();
    const std::string& label = args[1];
    return withLoadedJob(label,
                         fail(kNoService, "Could not find service \"" + label + "\" in domain for port\n"),
                         "List failed: ", Access::read,
                         [](const StateDir&, const LoadedJob& loaded) -> CommandResult {
                             return {0, formatList(loaded), {}};
                         });
}

CommandResult print(const std::vector<std::string>& args, const CommandContext& context) {
    if (args.size() != 2)
        return usage();
    const std::string failed = "Print failed: ";
    auto call = serviceTarget(args[1], context, failed);
    if (call.error)
        return *call.error;
    const std::string& label = call.target->label;
    return withLoadedJob(label, fail(kNoService, "Bad request.\n" + notFoundInUserDomain(label, context.uid)),
                         failed, Access::read, [&](const StateDir&, const LoadedJob& loaded) -> CommandResult {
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
