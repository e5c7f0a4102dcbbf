#include "Supervisor.h"

#include "AliveLock.h"
#include "ControlChannel.h"
#include "Files.h"
#include "Job.h"
#include "JobStatus.h"
#include "Processes.h"
#include "StateDir.h"
#include "Warden.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launchd {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr int kExConfig = 78; // what launchd reports when a job cannot be started
// How often the supervisor checks that its state is still there; a logout removes the runtime
// folder without telling anyone.
constexpr auto kStateCheckInterval = std::chrono::seconds(1);
// The status is written under the folder's lock, but never waited for long: a write that cannot
// take the lock, or fails (a full disk, a read-only folder), is tried again a little later,
// until it is written. The loop stays free for the job meanwhile.
constexpr auto kStatusLockWait = milliseconds(100);
constexpr auto kFirstStatusRetry = milliseconds(50);
constexpr auto kLastStatusRetry = milliseconds(1000);
// At unload, what the supervisor still has to remove; a command cleans up if it cannot.
constexpr auto kUnloadLockWait = std::chrono::seconds(5);

// The environment launchd gives an agent: a fixed PATH and the user's identity, then the
// property list's variables. Nothing else of the caller leaks in. A name that holds '=' (or is
// empty) cannot be put in an environment at all; setenv refuses it, and so is it left out.
std::vector<std::string> jobEnvironment(const Job& job) {
    std::map<std::string, std::string> variables{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR"})
        if (const char* value = std::getenv(name))
            variables[name] = value;
    for (const auto& [name, value] : job.environment)
        if (!name.empty() && name.find('=') == std::string::npos)
            variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// For the child between fork and exec, which allocates nothing: writes the parts of a message.
void writeParts(int fd, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        size_t length = std::strlen(part);
        while (length > 0) {
            ssize_t n = ::write(fd, part, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            part += n;
            length -= static_cast<size_t>(n);
        }
    }
}

class Supervisor {
public:
    Supervisor(StateDir state, Job job, WardenLink warden)
        : state_(std::move(state)), job_(std::move(job)), warden_(std::move(warden)) {}

    int run();
    bool ownsState() const;

private:
    void start();
    bool openLog(const std::optional<std::string>& path, const char* key, int& fd);
    void startFailed();
    void onRequest(Request request);
    void readRequests();
    void reap();
    void onExit(int waitStatus);
    void terminate(bool thenStart);
    void scheduleRespawn();
    void publish(std::chrono::milliseconds lockWait = kStatusLockWait);
    void flushStatus(std::chrono::milliseconds lockWait = kStatusLockWait);
    bool hasDescendants() const;
    void onStateGone();
    void endTree();
    [[noreturn]] void unload();

    StateDir state_;
    Job job_;
    WardenLink warden_;
    JobStatus status_;
    // The program last started: its process group is signalled through it, exactly that group
    // whatever has taken its numbers since, until the next start.
    ProcessHandle program_;
    int signalFd_ = -1;
    bool stateGone_ = false; // the state is no longer ours: touch none of it again
    bool ending_ = false;    // the program was told to end (bootout, kickstart -k, logout)
    bool restartAfterExit_ = false;
    bool statusDirty_ = false; // the published status is behind status_
    Clock::duration statusRetryDelay_ = kFirstStatusRetry;
    Clock::time_point lastStart_{};
    std::optional<Clock::time_point> respawnAt_;
    std::optional<Clock::time_point> killAt_;
    std::optional<Clock::time_point> statusRetryAt_;
};

int Supervisor::run() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGINT})
        sigaddset(&mask, s);
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0)
        return 1;
    signalFd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0)
        return 1;

    // launchd keeps a KeepAlive job running from the moment it is loaded.
    if (job_.runAtLoad || job_.keepAliveAlways)
        start();
    // Written before the handshake, so that the caller's next command sees the start: the
    // bootstrap waits for us anyway, and other commands hold the lock only briefly.
    publish(kCommandLockLimit);
    // The bootstrap may have stopped waiting: the write then fails with EPIPE (SIGPIPE is
    // ignored) and the job goes on all the same.
    char ready = 'R';
    while (::write(kReadyFd, &ready, 1) < 0 && errno == EINTR) {
    }
    ::close(kReadyFd);

    auto nextCheck = Clock::now() + kStateCheckInterval;
    for (;;) {
        int timeout = -1;
        auto now = Clock::now();
        for (const auto& due : {respawnAt_, killAt_, statusRetryAt_, std::optional(nextCheck)}) {
            if (!due)
                continue;
            auto ms = std::chrono::ceil<milliseconds>(*due - now).count();
            int wait = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {kControlFd, POLLIN, 0}};
        bool woken = ::poll(fds, 2, timeout) > 0;
        bool terminated = false;
        signalfd_siginfo info{};
        // SIGCHLD is handled by reap(); the rest but SIGTERM are not for us.
        while (woken && ::read(signalFd_, &info, sizeof info) == sizeof info)
            terminated = terminated || info.ssi_signo == SIGTERM;
        // Exits first: a command that saw the program gone and asks for a start must find it
        // reaped, not taken for running.
        reap();
        if (terminated)
            onRequest(Request::bootout);
        if (woken && (fds[1].revents & POLLIN))
            readRequests();
        now = Clock::now();
        if (killAt_ && *killAt_ <= now) {
            killAt_.reset();
            program_.signalGroup(SIGKILL);
            signalDescendants(SIGKILL);
        }
        if (nextCheck <= now) {
            nextCheck = now + kStateCheckInterval;
            if (!stateGone_ && !ownsState())
                onStateGone();
        }
        if (statusRetryAt_ && *statusRetryAt_ <= now) {
            statusRetryAt_.reset();
            flushStatus();
        }
        // An end that was asked for is over once the whole tree has gone, or at the deadline.
        if (ending_ && status_.pid == 0 && (!killAt_ || !hasDescendants())) {
            ending_ = false;
            killAt_.reset();
            if (restartAfterExit_ && !status_.stopping) {
                restartAfterExit_ = false;
                endTree();
                start();
                publish();
            }
        }
        if (respawnAt_ && *respawnAt_ <= now && status_.pid == 0 && !status_.stopping) {
            respawnAt_.reset();
            start();
            publish();
        }
        if (status_.stopping && status_.pid == 0 && !ending_)
            unload();
    }
}

void Supervisor::readRequests() {
    char requests[64];
    ssize_t n;
    while ((n = ::read(kControlFd, requests, sizeof requests)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            onRequest(static_cast<Request>(requests[i]));
}

void Supervisor::onRequest(Request request) {
    switch (request) {
    case Request::bootout:
        if (!status_.stopping) {
            status_.stopping = true;
            respawnAt_.reset();
            terminate(false);
            publish();
        }
        break;
    case Request::start:
        if (!status_.stopping && !ending_ && status_.pid == 0) {
            respawnAt_.reset();
            start();
            publish();
        }
        break;
    case Request::restart:
        if (status_.stopping)
            break;
        if (status_.pid > 0 || ending_) {
            terminate(true);
        } else {
            respawnAt_.reset();
            start();
            publish();
        }
        break;
    default:
        break; // not a request: whoever wrote it is not a command of ours
    }
}

void Supervisor::terminate(bool thenStart) {
    restartAfterExit_ = thenStart;
    if (status_.pid <= 0)
        return;
    ending_ = true;
    // The whole tree, children that started a session of their own included: as the subreaper
    // this process is the ancestor of everything the job started.
    program_.signal(SIGTERM);
    signalDescendants(SIGTERM, status_.pid);
    // A second request while the program is already ending keeps the first deadline.
    if (!killAt_)
        killAt_ = Clock::now() + std::chrono::seconds(kExitTimeoutSeconds);
}

void Supervisor::reap() {
    // One exited child at a time, peeked before it is reaped: the program must be told apart
    // from the orphans of its tree, or its exit would be taken for theirs and lost for good.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        const pid_t exited = info.si_pid;
        if (exited == status_.pid) {
            // A program that ended by itself takes what it left with it, in its group or not;
            // one that was asked to end leaves the rest of its tree the time to the deadline.
            if (!ending_) {
                program_.signalGroup(SIGKILL);
                signalDescendants(SIGKILL);
            }
            int waitStatus = 0;
            while (::waitpid(exited, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            onExit(waitStatus);
        } else {
            while (::waitpid(exited, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

bool Supervisor::hasDescendants() const {
    return !descendantsOf(::getpid()).empty();
}

void Supervisor::scheduleRespawn() {
    respawnAt_ = std::max(lastStart_ + std::chrono::seconds(kThrottleSeconds), Clock::now());
}

void Supervisor::onExit(int waitStatus) {
    status_.pid = 0;
    status_.startTime = 0;
    status_.lastWaitStatus = waitStatus;
    // KeepAlive true keeps the program running whatever ended it; KeepAlive's Crashed brings it
    // back only after a crash signal.
    if (!ending_ && !status_.stopping &&
        (job_.keepAliveAlways ||
         (job_.keepAliveCrashed && WIFSIGNALED(waitStatus) && isCrashSignal(WTERMSIG(waitStatus)))))
        scheduleRespawn();
    publish();
}

bool Supervisor::openLog(const std::optional<std::string>& path, const char* key, int& fd) {
    if (!path) {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            return true;
        status_.spawnError = std::string("cannot open /dev/null: ") + errorText(errno);
        return false;
    }
    // Without O_NONBLOCK a FIFO nobody reads would hold the supervisor (and the bootstrap
    // waiting for it) in open() for good; with it, such a FIFO fails with ENXIO.
    fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            return true;
        int error = errno;
        ::close(fd);
        fd = -1;
        errno = error;
    }
    status_.spawnError = std::string("cannot open ") + key + " " + *path + ": " + errorText(errno);
    return false;
}

// A start that failed before the program ran reads as launchd's EX_CONFIG exit.
void Supervisor::startFailed() {
    status_.lastWaitStatus = kExConfig << 8;
    if (job_.keepAliveAlways)
        scheduleRespawn();
}

void Supervisor::start() {
    ++status_.runs;
    lastStart_ = Clock::now();
    status_.spawnError.clear();
    program_ = ProcessHandle();

    int out = -1, err = -1;
    if (!openLog(job_.standardOutPath, "StandardOutPath", out) ||
        !openLog(job_.standardErrorPath, "StandardErrorPath", err)) {
        if (out >= 0)
            ::close(out);
        startFailed();
        return;
    }

    std::vector<std::string> environment = jobEnvironment(job_);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : job_.programArguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string workingDirectory = job_.workingDirectory.value_or("/");
    const std::string cannotEnter = "cannot enter WorkingDirectory " + workingDirectory;
    const std::string cannotRun = "cannot run " + job_.programArguments.front();

    // The child reports a failed step or exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        status_.spawnError = "cannot start: " + errorText(errno);
        ::close(out);
        ::close(err);
        startFailed();
        return;
    }
    pid_t self = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        auto fail = [&](const char* what) {
            const char* reason = std::strerror(errno);
            writeParts(report[1], {what, ": ", reason});
            ::_exit(kExConfig);
        };
        if (::setsid() < 0)
            fail("cannot start a session");
        // A supervisor that dies takes its program with it, as launchd's jobs end with launchd.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
            fail("cannot tie the program to its supervisor");
        if (::getppid() != self)
            ::_exit(kExConfig);
        // The program starts with what a process gets from launchd: default signal handling.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigset_t none;
        sigemptyset(&none);
        if (::sigaction(SIGPIPE, &defaults, nullptr) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
            fail("cannot reset the signals");
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            fail("cannot set up standard input and output");
        if (::chdir(workingDirectory.c_str()) != 0)
            fail(cannotEnter.c_str());
        environ = envp.data();
        ::execvp(argv[0], argv.data());
        fail(cannotRun.c_str());
    }
    ::close(report[1]);
    ::close(out);
    ::close(err);
    if (child < 0) {
        status_.spawnError = "cannot start: " + errorText(errno);
        ::close(report[0]);
        startFailed();
        return;
    }
    // Taken before anything can reap the child, so it names this program and nothing else.
    program_ = ProcessHandle::ofUnreapedChild(child);
    std::string failure;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        failure.append(buffer, static_cast<size_t>(n));
    }
    ::close(report[0]);
    if (!program_ && failure.empty()) {
        // Without a handle the program's group could not be ended safely: it does not run.
        failure = "cannot watch the program: " + errorText(errno);
        ::kill(child, SIGKILL); // not reaped yet: the pid is still this child's
    }
    if (!failure.empty()) {
        int waitStatus = 0;
        while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        program_ = ProcessHandle();
        status_.spawnError = failure;
        status_.lastWaitStatus = waitStatus;
        if (job_.keepAliveAlways)
            scheduleRespawn();
        return;
    }
    status_.pid = child;
    auto entry = processEntry(child);
    status_.startTime = entry ? entry->startTime : 0;
    warden_.watch(program_, child);
}

void Supervisor::publish(std::chrono::milliseconds lockWait) {
    statusDirty_ = true;
    statusRetryDelay_ = kFirstStatusRetry;
    statusRetryAt_.reset();
    flushStatus(lockWait);
}

void Supervisor::flushStatus(std::chrono::milliseconds lockWait) {
    if (stateGone_ || !statusDirty_)
        return;
    FileLock lock(state_.lockFile(), lockWait);
    if (lock.locked() && !ownsState()) {
        onStateGone();
        return;
    }
    if (lock.locked() && writeFileAtomic(state_.statusFile(job_.label), formatStatus(status_), 0600)) {
        statusDirty_ = false;
        return;
    }
    statusRetryAt_ = Clock::now() + statusRetryDelay_;
    statusRetryDelay_ = std::min<Clock::duration>(statusRetryDelay_ * 2, kLastStatusRetry);
}

bool Supervisor::ownsState() const {
    struct stat path {}, held {};
    return ::stat(state_.aliveFile(job_.label).c_str(), &path) == 0 && ::fstat(kAliveFd, &held) == 0 &&
           path.st_dev == held.st_dev && path.st_ino == held.st_ino;
}

// Like launchd at logout: the job ends, and whatever now lives in the folder belongs to others.
void Supervisor::onStateGone() {
    stateGone_ = true;
    statusRetryAt_.reset();
    if (status_.stopping)
        return;
    status_.stopping = true;
    respawnAt_.reset();
    terminate(false);
}

// Kills and reaps what is left of the job's tree; nothing may outlive a job that reads as gone.
void Supervisor::endTree() {
    auto deadline = Clock::now() + kTreeGoneLimit;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!hasDescendants() || Clock::now() >= deadline)
            return;
        program_.signalGroup(SIGKILL);
        signalDescendants(SIGKILL);
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void Supervisor::unload() {
    endTree();
    if (!stateGone_) {
        FileLock lock(state_.lockFile(), kUnloadLockWait);
        if (lock.locked() && ownsState())
            state_.forget(job_.label);
    }
    // The warden sees its link close and, finding nothing left of the job, goes too; files left
    // behind read as unloaded once both have gone, and the next command removes them.
    ::_exit(0);
}

} // namespace

int superviseJob(const std::string& stateDir, const std::string& label) {
    StateDir state(stateDir);
    if (!isSafeLabel(label))
        return 1;
    // The programs started later must not inherit what bootstrap handed us.
    for (int fd : {kReadyFd, kAliveFd, kControlFd})
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return 1;
    ::umask(022);
    // Nothing of the caller's set-up carries over: a SIGCHLD it ignored would make the kernel
    // reap the program before its exit status is read, a SIGTERM it ignored would reach the
    // program through exec. And the caller's folder must not stay busy.
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL); // fails only for the signals that cannot be caught: nothing to do
    // A reader that went (a bootstrap that stopped waiting for the handshake) must not end us.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR || ::chdir("/") != 0)
        return 1;
    // The lock must be ours (bootstrap took it for us), on the file the folder still holds.
    struct stat st {};
    if (::fstat(kAliveFd, &st) != 0 || !S_ISREG(st.st_mode) || !lockAliveByte(kAliveFd, AliveByte::supervisor))
        return 1;
    auto file = readFile(state.jobFile(label), kMaxJobBytes);
    auto job = file.ok ? parseLoadedJob(file.bytes) : std::nullopt;
    if (!job)
        return 1;
    // The warden first: made before this process becomes the subreaper, it is none of the job's.
    auto warden = WardenLink::start(kAliveFd);
    if (!warden)
        return 1;
    // Processes the job leaves behind are reparented here and reaped, never left as zombies;
    // without that the job's tree could not be kept hold of at all.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 1;
    Supervisor supervisor(state, std::move(*job), std::move(*warden));
    if (!supervisor.ownsState())
        return 1;
    return supervisor.run();
}

} // namespace launchd
