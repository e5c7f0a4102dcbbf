#include "Loading.h"

#include "AliveLock.h"
#include "Autostart.h"
#include "CommandSupport.h"
#include "ControlChannel.h"
#include "Files.h"
#include "JobPlist.h"
#include "Overrides.h"
#include "StateDir.h"
#include "Supervisor.h"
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

// How long bootstrap waits for a new supervisor's handshake. Starting a job cannot block (logs
// open without blocking), so only a stalled machine or program file reaches it. The state
// folder's lock is not held meanwhile.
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

// What bootstrap makes for a new supervisor and hands it: <label>.alive with the supervisor's
// lock already taken, and the request channel opened for reading. From the moment the folder's
// lock is let go the job reads as loaded, and requests wait in the channel for the supervisor.
struct Handover {
    int alive = -1;
    int control = -1;
    Handover() = default;
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    ~Handover() {
        for (int fd : {alive, control})
            if (fd >= 0)
                ::close(fd);
    }
};

std::optional<std::string> prepareHandover(const StateDir& state, const std::string& label, Handover& handover) {
    const std::string alive = state.aliveFile(label);
    // Whatever a job forgotten earlier left behind (in a folder that could not be changed then).
    if (!removeFile(alive) || !removeFile(state.statusFile(label)))
        return "Cannot remove the old state of " + label + ": " + errorText(errno);
    handover.alive = ::open(alive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handover.alive < 0)
        return "Cannot create " + alive + ": " + errorText(errno);
    if (!lockAliveByte(handover.alive, AliveByte::supervisor))
        return "Cannot lock " + alive + ": " + errorText(errno);
    handover.control = makeControlChannel(state.controlFile(label));
    if (handover.control < 0)
        return "Cannot create " + state.controlFile(label) + ": " + errorText(errno);
    return std::nullopt;
}

// Double fork: the supervisor leads no session and has no parent to outlive, so it survives the
// caller, never gets a terminal and holds none of the caller's descriptors (a caller reading
// our output through pipes would otherwise wait for the supervisor to end). Answers the read end
// of the handshake pipe, or -1.
int spawnSupervisor(const std::string& program, const StateDir& state, const std::string& label,
                    const Handover& handover) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    // Everything the child needs is made before the fork: it allocates nothing.
    const char* argv[] = {program.c_str(), "supervise", state.path().c_str(), label.c_str(), nullptr};
    pid_t first = ::fork();
    if (first == 0) {
        if (::setsid() < 0)
            ::_exit(1);
        pid_t second = ::fork();
        if (second != 0)
            ::_exit(second < 0 ? 1 : 0);
        // Each descriptor is moved out of the way first, so that no dup2 below lands on one still
        // to be moved (with the caller's standard descriptors closed, the pipe may be 0 or 1), and
        // so that each dup2 makes a new descriptor, one without close-on-exec.
        int sources[] = {::open("/dev/null", O_RDWR | O_CLOEXEC), ready[1], handover.alive, handover.control};
        for (int& fd : sources)
            if (fd < 0 || (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10)) < 0)
                ::_exit(127);
        const int targets[][2] = {{sources[0], 0}, {sources[0], 1},         {sources[0], 2},
                                  {sources[1], kReadyFd}, {sources[2], kAliveFd}, {sources[3], kControlFd}};
        for (const auto& [from, to] : targets)
            if (::dup2(from, to) != to)
                ::_exit(127);
        if (::close_range(kControlFd + 1, ~0U, 0) != 0)
            ::_exit(127);
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ready[1]);
    int status = -1;
    if (first > 0)
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
    if (first < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(ready[0]);
        return -1;
    }
    return ready[0];
}

enum class Spawn { Ready, Failed, NoAnswer };

Spawn awaitHandshake(int readyFd) {
    pollfd wait{readyFd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    int polled = 0;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        polled = ::poll(&wait, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (!(polled < 0 && errno == EINTR))
            break;
    }
    char byte = 0;
    ssize_t n = polled > 0 ? ::read(readyFd, &byte, 1) : -1;
    ::close(readyFd);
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
    if (auto error = setDisabled(call.target->label, !enabled))
        return fail(1, "launchctl: " + *error + "\n");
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
    const std::string loadedCopy = serializeJob(job);
    if (loadedCopy.size() > kMaxJobBytes)
        return fail(5, kBootstrapFailed + "Invalid property list " + plistPath + ": the job is larger than " +
                           std::to_string(kMaxJobBytes) + " bytes\n");

    std::string error;
    auto state = openState(error);
    if (!state)
        return fail(5, kBootstrapFailed + error);
    int readyFd = -1;
    {
        FileLock lock(state->lockFile(), kCommandLockLimit);
        if (!lock.locked())
            return fail(5, kBootstrapFailed + "launchctl: " + lock.error() + "\n");
        if (isDisabled(job.label))
            return fail(5, kBootstrapFailed + "Service is disabled: " + job.label + "\n");
        if (findLoaded(*state, job.label, Cleanup::allowed))
            return fail(5, kBootstrapFailed + "Service is already loaded: " + job.label + "\n");
        if (!writeFileAtomic(state->jobFile(job.label), loadedCopy, 0600))
            return fail(5, kBootstrapFailed + "Cannot write " + state->jobFile(job.label) + ": " +
                               errorText(errno) + "\n");
        Handover handover;
        auto failure = prepareHandover(*state, job.label, handover);
        if (!failure) {
            readyFd = spawnSupervisor(context.launchdProgram, *state, job.label, handover);
            if (readyFd < 0)
                failure = "Cannot start the job supervisor " + context.launchdProgram;
        }
        if (failure) {
            state->forget(job.label);
            return fail(5, kBootstrapFailed + *failure + "\n");
        }
    }
    // Our copies of the handed-over descriptors are closed: the supervisor alone holds its lock.
    if (awaitHandshake(readyFd) != Spawn::Ready) {
        // A supervisor that holds its lock but has not answered in time has loaded the job and
        // is still starting it; launchd's bootstrap, too, returns before the start. One that
        // has gone leaves files the check below removes.
        FileLock lock(state->lockFile(), kCommandLockLimit);
        auto loaded = findLoaded(*state, job.label, lock.locked() ? Cleanup::allowed : Cleanup::none);
        if (!loaded || !loaded->supervised)
            return fail(5, kBootstrapFailed + "Cannot start the job supervisor " + context.launchdProgram + "\n");
    }
    // Loaded all the same; the entry only brings the agents back at the next login.
    if (auto entryError = installAutostartEntry(context.launchdProgram))
        return {0, {}, "launchctl: " + *entryError + "\n"};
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
