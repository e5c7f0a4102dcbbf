#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace launchd {

// One line of the process table, from /proc/<pid>/stat.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    bool zombie = false;
    unsigned long long startTime = 0; // clock ticks after boot: tells a reused pid apart
};

std::optional<ProcessEntry> processEntry(pid_t pid);
std::vector<ProcessEntry> processTable();

// Every live process below `root`, parents before their children.
std::vector<ProcessEntry> descendantsOf(pid_t root);

// A process file descriptor: names one process for good, whatever later takes its number.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(fd >= 0 ? pid : 0) {}
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_) { fd_ = other.release(); }
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;

    // The handle of `pid` while it is still the process `startTime` says (zombies included);
    // empty when that process is gone and the number now names another one, or none.
    static ProcessHandle ofProcess(pid_t pid, unsigned long long startTime);
    // The handle of a child the caller has not reaped yet: its pid cannot have been reused.
    static ProcessHandle ofUnreapedChild(pid_t child);

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();

    // The process itself; false once it is gone.
    bool signal(int signal) const;
    // Every process in the group the process made (its pid as group id), whether the process
    // itself is still there or not; false when the group has no member left. A new group under
    // the same number, once this one is gone, is never reached. Linux before 6.9 cannot signal
    // a group through a handle: the group is then signalled by number, and only while the
    // process itself still exists (a zombie too), which keeps the number from being reused.
    bool signalGroup(int signal) const;

private:
    int fd_ = -1;
    pid_t pid_ = 0;
};

// Sends `signal` to every live process below the caller but `spared`. Each is signalled through a
// handle taken after the scan and checked against it, never through a number that may have been
// reused in between.
void signalDescendants(int signal, pid_t spared = 0);

// Whether `pid` is still the process started at `startTime` and has not exited.
bool isRunning(pid_t pid, unsigned long long startTime);

// True while a process of group `group` has not exited (zombies do not count).
bool groupHasLiveMembers(pid_t group);

// Ends, with SIGKILL, the process group of `program`, the job's program a dead supervisor left
// behind: only while the number still names that very program (same start time), and only its
// own group. Waits at most `limit` for the members to be gone; answers whether they are.
bool endProgramGroup(pid_t program, unsigned long long startTime, std::chrono::milliseconds limit);

} // namespace launchd
