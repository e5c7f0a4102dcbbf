#include "Commands.h"

#include "Autostart.h"
#include "Files.h"
#include "Format.h"
#include "Overrides.h"
#include "StateDir.h"
#include "Supervisor.h"
#include "Target.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace launchd {

namespace {

constexpr int kUsage = 64;
// How long bootstrap, holding the state lock, waits for a new supervisor's handshake. Starting a
// job cannot block (logs open without blocking), so only a stalled machine reaches it.
constexpr int kReadyTimeoutMs = 10000;
constexpr int kNoService = 113;
const std::string kBootstrapFailed = "Bootstrap failed: 5: Input/output error\n";

CommandResult fail(int status, std::string message) {
    return {status, {}, std::move(message)};
}

CommandResult usage() {
    return fail(kUsage, "Usage: launchctl bootstrap gui/<uid> <plist>\n"
                        "       launchctl bootout|enable|disable|print gui/<uid>/<label>\n"
                        "       launchctl kickstart [-k] gui/<uid>/<label>\n"
                        "       launchctl list <label>\n");
}

std::string notFoundInUserDomain(const std::string& label, uid_t uid) {
    return "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(uid) + "\n";
}

std::string absolutePath(const std::string& path) {
    if (path.starts_with('/'))
        return path;
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer))
        return path;
    return std::string(buffer) + "/" + path;
}

// Double fork: the supervisor leads no session and has no parent to outlive, so it survives the
// caller, never gets a terminal and holds none of the caller's descriptors (a caller reading
// our output through pipes would otherwise wait for the supervisor to end).
enum class Spawn { Ready, Failed, NoAnswer };

Spawn spawnSupervisor(const std::string& program, const StateDir& state, const std::string& label) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return Spawn::Failed;
    pid_t first = ::fork();
    if (first < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return Spawn::Failed;
    }
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second != 0)
            ::_exit(second < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::dup2(ready[1], 3);
        ::close_range(4, ~0U, 0);
        std::string fd = "3";
        const char* argv[] = {program.c_str(), "supervise", state.path().c_str(),
                              label.c_str(),   fd.c_str(),  nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ready[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pollfd wait{ready[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    int polled = 0;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        polled = ::poll(&wait, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (!(polled < 0 && errno == EINTR))
            break;
    }
    char byte = 0;
    ssize_t n = polled > 0 ? ::read(ready[0], &byte, 1) : -1;
    ::close(ready[0]);
    if (polled == 0)
        return Spawn::NoAnswer;
    return n == 1 && byte == 'R' ? Spawn::Ready : Spawn::Failed;
}

struct ServiceCall {
    std::optional<Target> target;
    std::optional<CommandResult> error;
};

// Parses gui/<uid>/<label> and refuses another user's domain.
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

CommandResult setEnabled(const std::vector<std::string>& args, const CommandContext& context, bool enabled) {
    if (args.size() != 2)
        return usage();
    auto call = serviceTarget(args[1], context, std::string(enabled ? "Enable" : "Disable") + " failed: ");
    if (call.error)
        return *call.error;
    if (!setDisabled(call.target->label, !enabled))
        return fail(1, "launchctl: cannot write " + overridesPath() + ": " + errorText(errno) + "\n");
    return {};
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitTimeoutSeconds + 5);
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

CommandResult bootstrap(const std::string& plistPath, const CommandContext& context) {
    auto file = readFile(plistPath);
    if (!file.ok)
        return fail(5, kBootstrapFailed + "Cannot read " + plistPath + ": " + file.reason + "\n");
    auto parsed = parseJob(file.bytes);
    if (!parsed.job)
        return fail(5, kBootstrapFailed + "Invalid property list " + plistPath + ": " + parsed.error + "\n");
    Job& job = *parsed.job;
    job.path = absolutePath(plistPath);

    std::string error;
    auto state = openState(error);
    if (!state)
        return fail(5, kBootstrapFailed + error);
    FileLock lock(state->lockFile());
    if (!lock.locked())
        return fail(5, kBootstrapFailed + "Cannot lock " + state->lockFile() + "\n");
    if (isDisabled(job.label))
        return fail(5, kBootstrapFailed + "Service is disabled: " + job.label + "\n");
    if (findLoaded(*state, job.label))
        return fail(5, kBootstrapFailed + "Service is already loaded: " + job.label + "\n");
    if (!writeFileAtomic(state->jobFile(job.label), serializeJob(job), 0600))
        return fail(5, kBootstrapFailed + "Cannot write " + state->jobFile(job.label) + "\n");
    Spawn spawned = spawnSupervisor(context.launchdProgram, *state, job.label);
    // A supervisor that holds its lock but has not answered in time has loaded the job and is
    // still starting it; launchd's bootstrap, too, returns before the start.
    if (spawned == Spawn::Failed ||
        (spawned == Spawn::NoAnswer && supervisorOf(state->aliveFile(job.label)) == 0)) {
        state->forget(job.label);
        return fail(5, kBootstrapFailed + "Cannot start the job supervisor " + context.launchdProgram + "\n");
    }
    installAutostartEntry(context.launchdProgram);
    return {};
}

CommandResult runCommand(const std::vector<std::string>& args, const CommandContext& context) {
    if (args.empty())
        return usage();
    const std::string& command = args[0];
    if (command == "bootstrap") {
        if (args.size() != 3)
            return usage();
        auto domain = parseTarget(args[1]);
        if (!domain || !domain->label.empty())
            return fail(kUsage, "Unrecognized target specifier: " + args[1] + "\n");
        if (domain->uid != context.uid)
            return fail(1, "Bootstrap failed: 1: Operation not permitted\n");
        return bootstrap(args[2], context);
    }
    if (command == "bootout")
        return bootout(args, context);
    if (command == "enable" || command == "disable")
        return setEnabled(args, context, command == "enable");
    if (command == "kickstart")
        return kickstart(args, context);
    if (command == "list")
        return list(args);
    if (command == "print")
        return print(args, context);
    return fail(kUsage, "Unrecognized subcommand: " + command + "\n" + usage().err);
}

} // namespace launchd
