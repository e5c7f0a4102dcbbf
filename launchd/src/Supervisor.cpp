#include "Supervisor.h"

#include "Files.h"
#include "Job.h"
#include "JobStatus.h"
#include "Processes.h"
#include "StateDir.h"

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
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launchd {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kExConfig = 78; // what launchd reports when a job cannot be started
// How often the supervisor checks that its state is still there; a logout removes the runtime
// folder without telling anyone.
constexpr auto kStateCheckInterval = std::chrono::seconds(1);

// The environment launchd gives an agent: a fixed PATH and the user's identity, then the
// property list's variables. Nothing else of the caller leaks in.
std::vector<std::string> jobEnvironment(const Job& job) {
    std::map<std::string, std::string> variables{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR"})
        if (const char* value = std::getenv(name))
            variables[name] = value;
    for (const auto& [name, value] : job.environment)
        variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// The identity of the file the supervisor made and keeps locked: the state is its own only
// while the state folder still holds this very file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

class Supervisor {
public:
    Supervisor(StateDir state, Job job, FileId alive)
        : state_(std::move(state)), job_(std::move(job)), alive_(alive) {}

    int run(int readyFd);

private:
    void start();
    bool openLog(const std::optional<std::string>& path, const char* key, int& fd);
    void onSignal(int signal);
    void reap();
    void onExit(int waitStatus);
    void terminate(bool thenStart);
    void publish();
    bool ownsState() const;
    bool hasChildren() const;
    void onStateGone();
    void endTree();
    [[noreturn]] void unload();

    StateDir state_;
    Job job_;
    FileId alive_;
    JobStatus status_;
    int signalFd_ = -1;
    bool ready_ = false;     // the bootstrap's handshake is done; it no longer holds the lock for us
    bool stateGone_ = false; // the state is no longer ours: touch none of it again
    bool ending_ = false;    // the program was told to end (bootout, kickstart -k, logout)
    bool restartAfterExit_ = false;
    Clock::time_point lastStart_{};
    std::optional<Clock::time_point> respawnAt_;
    std::optional<Clock::time_point> killAt_;
};

int Supervisor::run(int readyFd) {
    ::umask(022);
    // Nothing of the caller's set-up carries over: a SIGCHLD it ignored would make the kernel
    // reap the program before its exit status is read, a SIGTERM it ignored would reach the
    // program through exec. And the caller's folder must not stay busy.
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL);
    (void)!::chdir("/");
    // Processes the job leaves behind are reparented here and reaped, never left as zombies.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGINT})
        sigaddset(&mask, s);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signalFd_ = ::signalfd(-1, &mask, SFD_CLOEXEC);
    if (signalFd_ < 0)
        return 1;

    if (job_.runAtLoad)
        start();
    publish();
    char ready = 'R';
    (void)!::write(readyFd, &ready, 1);
    ::close(readyFd);
    ready_ = true;

    auto nextCheck = Clock::now() + kStateCheckInterval;
    for (;;) {
        int timeout = -1;
        auto now = Clock::now();
        for (const auto& due : {respawnAt_, killAt_, std::optional(nextCheck)}) {
            if (!due)
                continue;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
            int wait = ms < 0 ? 0 : static_cast<int>(ms);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        pollfd fd{signalFd_, POLLIN, 0};
        int polled = ::poll(&fd, 1, timeout);
        if (polled > 0) {
            signalfd_siginfo info{};
            while (::read(signalFd_, &info, sizeof info) == sizeof info) {
                onSignal(static_cast<int>(info.ssi_signo));
                if (!(::poll(&fd, 1, 0) > 0))
                    break;
            }
        }
        reap();
        now = Clock::now();
        if (killAt_ && *killAt_ <= now) {
            killAt_.reset();
            if (status_.pid > 0)
                ::kill(-status_.pid, SIGKILL);
            signalDescendants(SIGKILL);
        }
        if (nextCheck <= now) {
            nextCheck = now + kStateCheckInterval;
            if (!stateGone_ && !ownsState())
                onStateGone();
        }
        // An end that was asked for is over once the whole tree has gone, or at the deadline.
        if (ending_ && status_.pid == 0 && (!killAt_ || !hasChildren())) {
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

void Supervisor::onSignal(int signal) {
    switch (signal) {
    case SIGTERM:
        if (!status_.stopping) {
            status_.stopping = true;
            respawnAt_.reset();
            terminate(false);
            publish();
        }
        break;
    case SIGUSR1:
        if (!status_.stopping && !ending_ && status_.pid == 0) {
            respawnAt_.reset();
            start();
            publish();
        }
        break;
    case SIGUSR2:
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
        break; // SIGCHLD is handled by reap(); SIGHUP and SIGINT are not for us
    }
}

void Supervisor::terminate(bool thenStart) {
    restartAfterExit_ = thenStart;
    if (status_.pid <= 0)
        return;
    ending_ = true;
    // The whole tree, children that started a session of their own included: as the subreaper
    // this process is the ancestor of everything the job started.
    ::kill(status_.pid, SIGTERM);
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
            // Its group is killed while its pid cannot be reused yet.
            if (!ending_) {
                ::kill(-status_.pid, SIGKILL);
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

bool Supervisor::hasChildren() const {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void Supervisor::onExit(int waitStatus) {
    status_.pid = 0;
    status_.lastWaitStatus = waitStatus;
    if (!ending_ && !status_.stopping && job_.keepAliveCrashed && WIFSIGNALED(waitStatus) &&
        isCrashSignal(WTERMSIG(waitStatus))) {
        auto earliest = lastStart_ + std::chrono::seconds(kThrottleSeconds);
        respawnAt_ = std::max(earliest, Clock::now());
    }
    publish();
}

bool Supervisor::openLog(const std::optional<std::string>& path, const char* key, int& fd) {
    if (!path) {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return true;
    }
    // Without O_NONBLOCK a FIFO nobody reads would hold the supervisor (and the bootstrap
    // waiting for it) in open() for good; with it, such a FIFO fails with ENXIO.
    fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            return true;
        ::close(fd);
    }
    status_.spawnError = std::string("cannot open ") + key + " " + *path + ": " + errorText(errno);
    return false;
}

void Supervisor::start() {
    ++status_.runs;
    lastStart_ = Clock::now();
    status_.spawnError.clear();

    int out = -1, err = -1;
    if (!openLog(job_.standardOutPath, "StandardOutPath", out) ||
        !openLog(job_.standardErrorPath, "StandardErrorPath", err)) {
        if (out >= 0)
            ::close(out);
        status_.lastWaitStatus = kExConfig << 8;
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
    std::string workingDirectory = job_.workingDirectory.value_or("/");

    // The child reports a failed chdir or exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        status_.spawnError = "cannot start: " + errorText(errno);
        status_.lastWaitStatus = kExConfig << 8;
        ::close(out);
        ::close(err);
        return;
    }
    pid_t self = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // A supervisor that dies takes its program with it, as launchd's jobs end with launchd.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != self)
            ::_exit(kExConfig);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        auto fail = [&](const std::string& what) {
            std::string message = what + ": " + std::strerror(errno);
            (void)!::write(report[1], message.data(), message.size());
            ::_exit(kExConfig);
        };
        if (::chdir(workingDirectory.c_str()) != 0)
            fail("cannot enter WorkingDirectory " + workingDirectory);
        environ = envp.data();
        ::execvp(argv[0], argv.data());
        fail("cannot run " + job_.programArguments.front());
    }
    ::close(report[1]);
    ::close(out);
    ::close(err);
    if (child < 0) {
        status_.spawnError = "cannot start: " + errorText(errno);
        status_.lastWaitStatus = kExConfig << 8;
        ::close(report[0]);
        return;
    }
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
    if (!failure.empty()) {
        int waitStatus = 0;
        while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        status_.spawnError = failure;
        status_.lastWaitStatus = waitStatus;
        return;
    }
    status_.pid = child;
    auto entry = processEntry(child);
    status_.startTime = entry ? entry->startTime : 0;
}

void Supervisor::publish() {
    if (stateGone_)
        return;
    // Until the handshake the bootstrap that started us holds the lock on our behalf.
    std::optional<FileLock> lock;
    if (ready_)
        lock.emplace(state_.lockFile());
    if (!ownsState()) {
        onStateGone();
        return;
    }
    writeFileAtomic(state_.statusFile(job_.label), formatStatus(status_), 0600);
}

bool Supervisor::ownsState() const {
    struct stat st {};
    return ::stat(state_.aliveFile(job_.label).c_str(), &st) == 0 && st.st_dev == alive_.device &&
           st.st_ino == alive_.inode;
}

// Like launchd at logout: the job ends, and whatever now lives in the folder belongs to others.
void Supervisor::onStateGone() {
    stateGone_ = true;
    if (status_.stopping)
        return;
    status_.stopping = true;
    respawnAt_.reset();
    terminate(false);
}

// Kills and reaps what is left of the job's tree; nothing may outlive a job that reads as gone.
void Supervisor::endTree() {
    auto deadline = Clock::now() + kTreeGoneLimit;
    while (Clock::now() < deadline) {
        pid_t reaped;
        while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD)
            return;
        signalDescendants(SIGKILL);
        ::usleep(10000);
    }
}

void Supervisor::unload() {
    endTree();
    if (!stateGone_) {
        FileLock lock(state_.lockFile());
        if (ownsState())
            state_.forget(job_.label);
    }
    ::_exit(0);
}

} // namespace

int superviseJob(const std::string& stateDir, const std::string& label, int readyFd) {
    StateDir state(stateDir);
    if (!isSafeLabel(label) || ::fcntl(readyFd, F_SETFD, FD_CLOEXEC) != 0)
        return 1; // the program started before the handshake must not inherit the pipe
    // Held until this process ends; launchctl reads a job whose lock nobody holds as unloaded.
    int alive = ::open(state.aliveFile(label).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock hold {};
    hold.l_type = F_WRLCK;
    hold.l_whence = SEEK_SET;
    struct stat st {};
    if (alive < 0 || ::fcntl(alive, F_SETLK, &hold) != 0 || ::fstat(alive, &st) != 0)
        return 1;
    auto file = readFile(state.jobFile(label));
    auto job = file.ok ? parseLoadedJob(file.bytes) : std::nullopt;
    if (!job)
        return 1;
    return Supervisor(state, std::move(*job), FileId{st.st_dev, st.st_ino}).run(readyFd);
}

} // namespace launchd
