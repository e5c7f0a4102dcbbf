#include "Bystander.h"

#include "Sandbox.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace launchd::test {

using namespace std::chrono_literals;

std::vector<std::string> Bystander::command() {
    // SIGKILL and SIGSTOP cannot be noted: a bystander they reached is dead, or stopped.
    return {"/bin/sh", "-c",
            "for s in HUP INT QUIT USR1 USR2 TERM ALRM CONT; do trap \"echo $s >> \\\"\\$MARKS\\\"\" $s; done; "
            "echo ready > \"$MARKS.ready\"; while :; do sleep 0.1; done"};
}

bool Bystander::awaitReady(const std::string& marks) {
    return waitUntil([&] { return readText(marks + ".ready") == "ready\n"; }, 10s);
}

Bystander::Bystander(const std::string& folder) : ownChild_(true), marks_(folder + "/bystander-marks") {
    auto arguments = command();
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string marksEntry = "MARKS=" + marks_;
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {marksEntry.data(), path, nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (::posix_spawn(&pid_, argv[0], nullptr, &attributes, argv.data(), envp) != 0)
        pid_ = 0;
    posix_spawnattr_destroy(&attributes);
    awaitReady(marks_);
}

Bystander::Bystander(pid_t pid, std::string marks) : pid_(pid), marks_(std::move(marks)) {}

Bystander::~Bystander() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    if (ownChild_)
        ::waitpid(pid_, nullptr, 0);
}

std::string Bystander::signalsSeen() const {
    return readText(marks_);
}

bool Bystander::untouched() const {
    return pid_ > 0 && processAlive(pid_) && signalsSeen().empty();
}

} // namespace launchd::test
