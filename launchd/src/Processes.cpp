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
#include <unistd.h>

namespace launchd {

namespace {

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

std::vector<pid_t> descendantsOf(pid_t root) {
    std::multimap<pid_t, const ProcessEntry*> children;
    auto table = processTable();
    for (const auto& process : table)
        children.emplace(process.parent, &process);
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        pid_t parent = pending.back();
        pending.pop_back();
        auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            pending.push_back(it->second->pid);
            if (!it->second->zombie)
                found.push_back(it->second->pid);
        }
    }
    return found;
}

void signalDescendants(int signal, pid_t spared) {
    for (pid_t pid : descendantsOf(::getpid()))
        if (pid != spared)
            ::kill(pid, signal);
}

std::vector<pid_t> groupMembers(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& process : processTable())
        if (process.group == group && !process.zombie)
            members.push_back(process.pid);
    return members;
}

bool endGroup(pid_t leader, unsigned long long startTime, int limitMs) {
    if (leader <= 1)
        return true;
    // While the leader lives its pid proves the group is the job's only if it started when the
    // program did. Once it is gone, the kernel gives no new process a pid still used as a
    // group's id, so members left in the group are the job's.
    if (auto process = processEntry(leader); process && !process->zombie) {
        if (process->startTime != startTime || process->group != leader)
            return true;
    }
    for (int waited = 0;; waited += 10) {
        if (groupMembers(leader).empty())
            return true;
        if (waited >= limitMs)
            return false;
        ::kill(-leader, SIGKILL);
        ::usleep(10000);
    }
}

} // namespace launchd
