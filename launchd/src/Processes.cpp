#include "Processes.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace launchd {

namespace {

// The system calls themselves: glibc 2.36 declares its wrappers without C linkage for C++, and
// knows nothing of the process-group scope (Linux 6.9).
constexpr unsigned kSignalProcessGroup = 1U << 2; // PIDFD_SIGNAL_PROCESS_GROUP

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

bool pidfdSendSignal(int fd, int signal, unsigned flags) {
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, flags) == 0;
}

std::optional<ProcessEntry> parseStat(pid_t pid, std::string_view text) {
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so fields are
    // counted from the last ')'.
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    while (!text.empty() && fields.size() < 20) {
        auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        auto end = text.find(' ');
        fields.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    if (fields.size() < 20)
        return std::nullopt;
    auto number = [](std::string_view field, auto& value) {
        return std::from_chars(field.data(), field.data() + field.size(), value).ec == std::errc();
    };
    ProcessEntry entry;
    entry.pid = pid;
    entry.zombie = fields[0] == "Z" || fields[0] == "X";
    if (!number(fields[1], entry.parent) || !number(fields[2], entry.group) ||
        !number(fields[19], entry.startTime))
        return std::nullopt;
    return entry;
}

} // namespace

std::optional<ProcessEntry> processEntry(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    return parseStat(pid, std::string_view(buffer, static_cast<size_t>(n)));
}

std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return table;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size())
            continue;
        if (auto process = processEntry(pid))
            table.push_back(*process);
    }
    ::closedir(proc);
    return table;
}

std::vector<ProcessEntry> descendantsOf(pid_t root) {
    std::multimap<pid_t, const ProcessEntry*> children;
    auto table = processTable();
    for (const auto& process : table)
        children.emplace(process.parent, &process);
    std::vector<ProcessEntry> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        pid_t parent = pending.back();
        pending.pop_back();
        auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            pending.push_back(it->second->pid);
            if (!it->second->zombie)
                found.push_back(*it->second);
        }
    }
    return found;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        pid_ = other.pid_;
        fd_ = other.release();
    }
    return *this;
}

int ProcessHandle::release() {
    int fd = fd_;
    fd_ = -1;
    pid_ = 0;
    return fd;
}

ProcessHandle ProcessHandle::ofProcess(pid_t pid, unsigned long long startTime) {
    if (pid <= 0)
        return {};
    // The handle first, the check after: the process the check reads held the number from
    // before the handle was taken (it started no later than `startTime`) to after it, so the
    // handle names that process, and nothing that takes the number later.
    ProcessHandle handle(pidfdOpen(pid), pid);
    if (!handle)
        return {};
    auto entry = processEntry(pid);
    if (!entry || entry->startTime != startTime)
        return {};
    return handle;
}

ProcessHandle ProcessHandle::ofUnreapedChild(pid_t child) {
    return ProcessHandle(child > 0 ? pidfdOpen(child) : -1, child);
}

bool ProcessHandle::signal(int signal) const {
    return fd_ >= 0 && pidfdSendSignal(fd_, signal, 0);
}

bool ProcessHandle::signalGroup(int signal) const {
    if (fd_ < 0)
        return false;
    if (pidfdSendSignal(fd_, signal, kSignalProcessGroup))
        return true;
    if (errno != EINVAL)
        return false; // ESRCH: no member left
    // No process-group scope (Linux before 6.9). The number is this group's while the process
    // that made it exists: checked through the handle right before the signal.
    return pidfdSendSignal(fd_, 0, 0) && ::kill(-pid_, signal) == 0;
}

void signalDescendants(int signal, pid_t spared) {
    for (const auto& process : descendantsOf(::getpid()))
        if (process.pid != spared)
            ProcessHandle::ofProcess(process.pid, process.startTime).signal(signal);
}

bool isRunning(pid_t pid, unsigned long long startTime) {
    if (pid <= 0)
        return false;
    auto entry = processEntry(pid);
    return entry && !entry->zombie && entry->startTime == startTime;
}

bool groupHasLiveMembers(pid_t group) {
    for (const auto& process : processTable())
        if (process.group == group && !process.zombie)
            return true;
    return false;
}

bool endProgramGroup(pid_t program, unsigned long long startTime, std::chrono::milliseconds limit) {
    // Once the program is gone nothing proves which group its number names now: a process that
    // took the number may lead a group of its own. Such a group is left alone.
    ProcessHandle handle = ProcessHandle::ofProcess(program, startTime);
    if (!handle)
        return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool reached = handle.signalGroup(SIGKILL);
        handle.signal(SIGKILL);
        // Members killed are zombies until whoever inherited them reaps them; they are gone.
        if (!reached || !groupHasLiveMembers(program))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace launchd
