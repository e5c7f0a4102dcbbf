#include "Loading.h"

#include "Autostart.h"
#include "CommandSupport.h"
#include "Files.h"
#include "JobPlist.h"
#include "Overrides.h"
#include "StateDir.h"
#include "Target.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace launchd {

namespace {

// How long bootstrap, holding the state lock, waits for a new supervisor's handshake. Starting a
// job cannot block (logs open without blocking), so only a stalled machine reaches it.
constexpr int kReadyTimeoutMs = 10000;
const std::string kBootstrapFailed = "Bootstrap failed: 5: Input/output error\n";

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

CommandResult runPlistCommand(const std::vector<std::string>& args, const CommandContext& context) {
    const std::string& command = args.at(0);
    if (command == "enable" || command == "disable")
        return setEnabled(args, context, command == "enable");
    if (command != "bootstrap" || args.size() != 3)
        return usage();
    auto domain = parseTarget(args[1]);
    if (!domain || !domain->label.empty())
        return fail(kUsage, "Unrecognized target specifier: " + args[1] + "\n");
    if (domain->uid != context.uid)
        return fail(1, "Bootstrap failed: 1: Operation not permitted\n");
    return bootstrap(args[2], context);
}

} // namespace launchd
