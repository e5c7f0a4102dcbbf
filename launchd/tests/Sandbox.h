#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace launchd::test {

struct Call {
    int status = -1;
    std::string out;
    std::string err;
};

// What a test agent's property list holds; written with libplist like the companion does.
struct Agent {
    std::string label = "com.astrelo.test";
    std::vector<std::string> arguments{};
    std::map<std::string, std::string> environment{};
    std::optional<std::string> workingDirectory{};
    std::optional<std::string> standardOutPath{};
    std::optional<std::string> standardErrorPath{};
    std::optional<bool> runAtLoad = true;
    std::optional<bool> keepAlive{}; // KeepAlive as a plain boolean
    bool keepAliveCrashed = false;
    bool binary = false; // binary property list instead of XML
};

// A temporary HOME, XDG folders and launchd state folder, and the launchctl and launchd
// programs run inside them. Every job loaded through it is booted out when it ends, and the
// test fails if a program it saw outlives that.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    std::string stateDir() const { return root_ + "/launchd-state"; }
    std::map<std::string, std::string>& environment() { return environment_; }

    std::string domain() const;
    std::string service(const std::string& label) const { return domain() + "/" + label; }

    // `shellPrefix`, when given, runs launchctl through /bin/sh after that shell text.
    Call launchctl(const std::vector<std::string>& args, const std::string& shellPrefix = {});
    Call launchd(const std::vector<std::string>& args);
    // Any program, with the sandbox's environment (launchctl from another app folder, say).
    Call runProgram(const std::string& program, const std::vector<std::string>& args);

    // Writes the agent's property list (default: ~/Library/LaunchAgents/<label>.plist).
    std::string writeAgent(const Agent& agent, std::optional<std::string> path = std::nullopt);
    Call bootstrap(const Agent& agent) { return launchctl({"bootstrap", domain(), writeAgent(agent)}); }

    // "PID" from `list <label>`, nothing when not listed or not running.
    std::optional<pid_t> pidOf(const std::string& label);
    std::optional<int> lastExitStatus(const std::string& label);
    bool isListed(const std::string& label) { return launchctl({"list", label}).status == 0; }

    // The job's supervisor and its warden (the process that ends the job's groups when the
    // supervisor dies), found by their command lines; 0 when there is none.
    pid_t supervisorOf(const std::string& label) const;
    pid_t wardenOf(const std::string& label) const;

    // Boots out and waits until the job is gone; false when it stays listed.
    bool bootoutAndWait(const std::string& label, std::chrono::seconds limit = std::chrono::seconds(30));

private:
    std::string root_;
    std::string home_;
    std::map<std::string, std::string> environment_;
    std::set<std::string> labels_;
    // Programs seen running, with their start times: a number the system gave to another process
    // since is not the job's.
    std::map<pid_t, std::string> seenPids_;
};

std::string launchctlProgram();
std::string launchdProgram();

// Polls until `condition` holds or the limit passes; answers the last result.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// True while the process exists and is not a zombie.
bool processAlive(pid_t pid);
// Its command line, one element a string.
std::vector<std::string> commandLine(pid_t pid);

// The pid a job's script wrote to `path`, once it has (0 after 10 s).
pid_t pidWrittenTo(const std::string& path);

// Unblocks a test whose program hangs: after `limit`, unless done() came first, runs `rescue`
// (opens the other end of a FIFO, kills a stopped lock holder), so that the test fails with a
// message instead of hanging until ctest kills it.
class Rescue {
public:
    Rescue(std::chrono::seconds limit, std::function<void()> rescue);
    ~Rescue();
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;
    // Stops the clock; true when the rescue had to run.
    bool done();

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> rescued_{false};
    std::thread thread_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace launchd::test
