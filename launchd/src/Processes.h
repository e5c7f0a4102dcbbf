#pragma once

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

// Every live process below `root`, children before their own children.
std::vector<pid_t> descendantsOf(pid_t root);

// Sends `signal` to every live process below the caller but `spared`.
void signalDescendants(int signal, pid_t spared = 0);

// The live members of a process group.
std::vector<pid_t> groupMembers(pid_t group);

// Ends, with SIGKILL, the process group a dead supervisor left behind: `leader` is the program
// it started (leader of its own group) and `startTime` that program's start, so that a pid used
// again since is left alone. Waits at most `limitMs` for the members to be gone; answers
// whether they are.
bool endGroup(pid_t leader, unsigned long long startTime, int limitMs);

} // namespace launchd
