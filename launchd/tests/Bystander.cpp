#include "Bystander.h"

#include "Sandbox.h"

#include <csignal>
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

Bystander::Bystander(const std::string& folder) : marks_(folder + "/bystander-marks") {
    auto arguments = command();
    child_.emplace(astrelo::testsupport::spawn({
        .program = arguments.front(),
        .arguments = {arguments.begin() + 1, arguments.end()},
        .environment = std::map<std::string, std::string>{{"MARKS", marks_}, {"PATH", "/usr/bin:/bin"}},
        .newSession = true,
    }));
    pid_ = child_->pid();
    awaitReady(marks_);
}

Bystander::Bystander(pid_t pid, std::string marks) : pid_(pid), marks_(std::move(marks)) {}

Bystander::~Bystander() {
    // Ours is killed and reaped by its handle; one started otherwise is not our child to reap.
    if (!child_ && pid_ > 0)
        ::kill(pid_, SIGKILL);
}

std::string Bystander::signalsSeen() const {
    return readText(marks_);
}

bool Bystander::untouched() const {
    return pid_ > 0 && processAlive(pid_) && signalsSeen().empty();
}

} // namespace launchd::test
