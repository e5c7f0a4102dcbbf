#pragma once

// Child processes for tests and benchmarks: one way to start a program, with its arguments,
// environment, working folder and standard streams, and to wait for it with a bound.
//
// Programs start through posix_spawn: everything the child needs is built before it exists, and
// the C library reports a program that cannot be started (missing, not executable, a stream's
// file or the working folder that cannot be opened) as an error of the spawn itself, never as a
// child that exits 127. Every descriptor made here is close-on-exec, so that a program another
// thread starts meanwhile does not hold our pipes open.

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace astrelo::testsupport {

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind {
        Inherit, // the parent's own descriptor
        Null,    // /dev/null
        Capture, // a pipe the parent reads (output and error only)
        File,    // a file: read for input; appended to for output and error, made (0644) when missing
    };
    Kind kind = Kind::Inherit;
    std::string path; // of File

    static Stream inherit() { return {}; }
    static Stream null() { return {Kind::Null, {}}; }
    static Stream capture() { return {Kind::Capture, {}}; }
    static Stream file(std::string path) { return {Kind::File, std::move(path)}; }
};

struct Command {
    // A path, or a bare name looked up in this process's PATH.
    std::string program;
    // What follows the program's name (which is its argv[0]).
    std::vector<std::string> arguments = {};
    // The child's whole environment; this process's own when empty.
    std::optional<std::map<std::string, std::string>> environment = {};
    // The child's working folder; ours when empty. Relative paths of stream files are taken
    // from ours either way.
    std::optional<std::string> workingDirectory = {};
    Stream input = {};
    Stream output = {};
    Stream error = {};
    // A session and process group of its own (setsid), out of reach of our terminal's signals.
    bool newSession = false;
};

// How a child ended.
struct ExitStatus {
    int code = -1;  // its exit code, when it exited
    int signal = 0; // the signal that ended it; 0 when it exited

    bool exited() const { return signal == 0; }
    // As a shell reports it: the exit code, or 128 + the signal.
    int shellStatus() const { return exited() ? code : 128 + signal; }
    static ExitStatus fromWaitStatus(int status);
    bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// A started child. Until it has been waited for, its pid is ours and no other process's: the
// handle signals it only until then. A child still running when its handle goes is killed
// (SIGKILL) and reaped, so that a failed test leaves neither zombie nor stray program behind.
class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // True until it has ended; reaps it when it has.
    bool running();
    // Its end, once waited for.
    const std::optional<ExitStatus>& exitStatus() const { return ended_; }
    // The CPU time and other resources it used, once waited for (all zero before).
    const rusage& resourceUsage() const { return usage_; }

    // Waits until it ends.
    ExitStatus wait();
    // Waits at most `limit`; empty when it still runs then.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);
    // Sends `sig`; false once it has been waited for (its pid may be another process's by now).
    bool signal(int sig);
    // SIGKILL, and its end.
    ExitStatus kill();

    // Our ends of its captured output and error, -1 for a stream not captured. They stay open
    // as long as the handle.
    int outputFd() const { return output_; }
    int errorFd() const { return error_; }

private:
    friend ChildProcess spawn(const Command& command);
    ChildProcess(pid_t pid, int output, int error) : pid_(pid), output_(output), error_(error) {}
    void reaped(int waitStatus);
    void release() noexcept;

    pid_t pid_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::optional<ExitStatus> ended_;
    rusage usage_{};
};

// Starts the command. Throws std::system_error, naming the program, when it cannot be started.
ChildProcess spawn(const Command& command);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    // The limit passed before the program ended and its output and error closed (a program it
    // left behind may hold them open). A program still running then has been killed.
    bool timedOut = false;
};

// Runs the command to its end with its output and error captured, whatever the command says of
// them, reading both as they come (a program that fills one while we wait on the other does not
// stall) until both close. Throws as spawn does.
Output run(Command command, std::chrono::milliseconds limit);

} // namespace astrelo::testsupport
