#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace astrelo::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A descriptor closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_); // never retried: on Linux the descriptor is gone even when close fails
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// A close-on-exec pipe. The child's end is kept above the standard streams, so that moving it
// onto one of them can neither be a no-op that leaves it close-on-exec nor overwrite the end
// another stream is still to take.
struct Pipe {
    Fd ours;
    Fd theirs;
};

Pipe makePipe(const std::string& program) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail(errno, "cannot make a pipe for " + program);
    Fd ours(ends[0]);
    Fd theirs(ends[1]);
    if (theirs.get() > STDERR_FILENO)
        return {std::move(ours), std::move(theirs)};
    int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        fail(errno, "cannot move a pipe for " + program);
    return {std::move(ours), Fd(moved)};
}

// posix_spawn's file actions and attributes, destroyed when they go.
class SpawnSetup {
public:
    explicit SpawnSetup(const std::string& program) : program_(program) {
        check(::posix_spawn_file_actions_init(&actions_), "file actions");
        if (int error = ::posix_spawnattr_init(&attributes_); error != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            fail(error, "cannot prepare the start of " + program);
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void open(int fd, const std::string& path, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644),
              "opening " + path);
    }
    void dup2(int from, int to) {
        check(::posix_spawn_file_actions_adddup2(&actions_, from, to), "a stream");
    }
    void chdir(const std::string& path) {
        check(::posix_spawn_file_actions_addchdir_np(&actions_, path.c_str()), "changing to " + path);
    }
    void newSession() {
        check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID), "a new session");
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    void check(int error, const std::string& what) {
        if (error != 0)
            fail(error, "cannot prepare the start of " + program_ + " (" + what + ")");
    }

    const std::string& program_;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Sets up one standard stream of the child; answers both ends of a captured one (the child's end
// must stay open until the child has started).
Pipe routeStream(SpawnSetup& setup, int fd, const Stream& stream, const std::string& program) {
    const bool input = fd == STDIN_FILENO;
    switch (stream.kind) {
    case Stream::Kind::Inherit:
        return {};
    case Stream::Kind::Null:
        setup.open(fd, "/dev/null", input ? O_RDONLY : O_WRONLY);
        return {};
    case Stream::Kind::File:
        setup.open(fd, stream.path, input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND);
        return {};
    case Stream::Kind::Capture: {
        if (input)
            throw std::invalid_argument("the input of " + program + " cannot be captured");
        Pipe pipe = makePipe(program);
        setup.dup2(pipe.theirs.get(), fd);
        return pipe;
    }
    }
    return {};
}

// Waits for `pid`, retrying when a signal cuts in; 0 when it still runs and `options` allows that.
pid_t waitRetrying(pid_t pid, int* status, int options, rusage* usage) {
    for (;;) {
        pid_t answer = ::wait4(pid, status, options, usage);
        if (answer >= 0 || errno != EINTR)
            return answer;
    }
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(0, left));
}

} // namespace

ExitStatus ExitStatus::fromWaitStatus(int status) {
    if (WIFSIGNALED(status))
        return {.code = -1, .signal = WTERMSIG(status)};
    return {.code = WEXITSTATUS(status), .signal = 0};
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.exited())
        return out << "exit code " << status.code;
    const char* name = ::sigdescr_np(status.signal);
    return out << "signal " << status.signal << " (" << (name ? name : "unknown") << ")";
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)), ended_(std::exchange(other.ended_, std::nullopt)),
      usage_(other.usage_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::exchange(other.output_, -1);
        error_ = std::exchange(other.error_, -1);
        ended_ = std::exchange(other.ended_, std::nullopt);
        usage_ = other.usage_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() noexcept {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (waitRetrying(pid_, &status, 0, &usage_) == pid_)
            ended_ = ExitStatus::fromWaitStatus(status);
    }
    for (int* fd : {&output_, &error_})
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
}

void ChildProcess::reaped(int waitStatus) {
    ended_ = ExitStatus::fromWaitStatus(waitStatus);
}

bool ChildProcess::running() {
    if (ended_ || pid_ <= 0)
        return false;
    int status = 0;
    pid_t answer = waitRetrying(pid_, &status, WNOHANG, &usage_);
    if (answer < 0)
        fail(errno, "cannot wait for process " + std::to_string(pid_));
    if (answer == 0)
        return true;
    reaped(status);
    return false;
}

ExitStatus ChildProcess::wait() {
    if (pid_ <= 0)
        throw std::logic_error("waiting for a process handle that holds none");
    if (!ended_) {
        int status = 0;
        if (waitRetrying(pid_, &status, 0, &usage_) < 0)
            fail(errno, "cannot wait for process " + std::to_string(pid_));
        reaped(status);
    }
    return *ended_;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (!running())
        return ended_;
    // A pidfd turns readable when the child ends: one poll with the time left, no naps.
    // (Through syscall: the C library's wrapper is missing from older versions, and its header
    // in 2.36 forgets C linkage.)
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd.get() < 0) {
        // A kernel without pidfds (before 5.3): ask again every few milliseconds.
        while (running()) {
            if (Clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ended_;
    }
    for (;;) {
        pollfd ready{pidfd.get(), POLLIN, 0};
        int answer = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (answer < 0 && errno != EINTR)
            fail(errno, "cannot wait for process " + std::to_string(pid_));
        if (answer > 0)
            return wait();
        if (answer == 0 && Clock::now() >= deadline)
            return running() ? std::nullopt : ended_;
    }
}

bool ChildProcess::signal(int sig) {
    if (pid_ <= 0 || ended_)
        return false;
    return ::kill(pid_, sig) == 0;
}

ExitStatus ChildProcess::kill() {
    signal(SIGKILL);
    return wait();
}

ChildProcess spawn(const Command& command) {
    const std::string& program = command.program;
    if (program.empty())
        throw std::invalid_argument("no program to start");

    // Everything the child gets is built here, before it exists.
    std::vector<char*> argv;
    argv.reserve(command.arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : command.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    char** environment = environ;
    if (command.environment) {
        entries.reserve(command.environment->size());
        for (const auto& [name, value] : *command.environment)
            entries.push_back(name + "=" + value);
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    SpawnSetup setup(program);
    routeStream(setup, STDIN_FILENO, command.input, program);
    Pipe output = routeStream(setup, STDOUT_FILENO, command.output, program);
    Pipe error = routeStream(setup, STDERR_FILENO, command.error, program);
    // After the streams, so that their relative paths are taken from our folder.
    if (command.workingDirectory)
        setup.chdir(*command.workingDirectory);
    if (command.newSession)
        setup.newSession();

    // A bare name is looked up in our PATH (posix_spawnp reads the caller's, not the child's).
    auto start = program.find('/') == std::string::npos ? ::posix_spawnp : ::posix_spawn;
    pid_t pid = -1;
    int refused = start(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environment);
    if (refused != 0)
        fail(refused, "cannot start " + program);
    // Our copies of the child's ends close here: only the child holds them now, so that our ends
    // read the end of its streams once it (and whatever it left holding them) is gone.
    return ChildProcess(pid, output.ours.release(), error.ours.release());
}

Output run(Command command, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    command.output = Stream::capture();
    command.error = Stream::capture();
    ChildProcess child = spawn(command);

    Output result;
    pollfd streams[2] = {{child.outputFd(), POLLIN, 0}, {child.errorFd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        // Checked on every round, not only when poll finds nothing: a program that never stops
        // writing keeps its streams ready.
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        int ready = ::poll(streams, 2, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR)
            fail(errno, "cannot read the output of " + command.program);
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(errno, "cannot read the output of " + command.program);
            if (n == 0) {
                streams[i].fd = -1; // poll passes over a negative descriptor
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    if (auto ended = child.waitFor(std::chrono::milliseconds(millisecondsUntil(deadline)))) {
        result.status = *ended;
    } else {
        result.timedOut = true;
        result.status = child.kill();
    }
    return result;
}

} // namespace astrelo::testsupport
