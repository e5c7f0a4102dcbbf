/*
 * Builds a throwaway home, XDG folders and launchd state folder for each test, runs launchctl,
 * launchd or any other program inside that environment, and inspects the jobs they start through
 * `launchctl list` output and /proc. A Sandbox writes agent property lists with libplist and
 * records each label it writes, while pidOf records each pid it reports together with that
 * process's start time. The destructor boots out every recorded label, then waits for every
 * recorded program to end and kills any survivor before deleting the root. Free helpers poll with
 * waitUntil and read /proc entries, and Rescue runs a callback on its own thread when a test does
 * not call done() in time.
 */
#include "Sandbox.h"

#include "ChildProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace launchd::test {

std::string launchctlProgram() {
    // The variable overrides where launchctl is, and launchd is then taken from the same folder;
    // without it the bare name is used.
    const char* path = std::getenv("ASTRELO_TEST_LAUNCHCTL");
    return path ? path : "launchctl";
}

std::string launchdProgram() {
    // launchd must sit beside launchctl; with the bare default "launchctl" the parent path is
    // empty, so this yields just "launchd".
    return fs::path(launchctlProgram()).parent_path() / "launchd";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is checked before the deadline, so it runs at least once even with a zero
        // limit; a 100 ms limit gives about six checks at 20 ms apart.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name in parentheses may itself hold ')' or spaces, hence the last ')': the state
    // letter is two characters after it, and 'Z' marks a zombie.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

namespace {

// The process's start time (in clock ticks since boot), which tells it from a later process given
// the same number; empty when there is no such process.
std::string startTimeOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return {};
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    // The text after ") " starts at field 3, the state; the empty loop reads fields 3 through 22,
    // leaving the start time in `field`.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) { // the state is field 3, the start time 22
    }
    return field;
}

} // namespace

std::vector<std::string> commandLine(pid_t pid) {
    std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    // Arguments are NUL-terminated, so "a\0b\0" gives {"a", "b"}; the loop stops at the end, so
    // the final NUL adds no empty element, and an unreadable or empty file gives no arguments.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return arguments;
}

pid_t pidWrittenTo(const std::string& path) {
    pid_t pid = 0;
    // The result of waitUntil is not needed: the pid stays 0 until the file holds a positive
    // number, which atoi gives for neither empty nor non-numeric text.
    waitUntil(
        [&] {
            pid = std::atoi(readText(path).c_str());
            return pid > 0;
        },
        std::chrono::seconds(10));
    return pid;
}

Rescue::Rescue(std::chrono::seconds limit, std::function<void()> rescue)
    : thread_([this, limit, rescue = std::move(rescue)] {
          if (!waitUntil([this] { return done_.load(); }, limit)) {
              rescued_ = true;
              rescue();
          }
      }) {}

Rescue::~Rescue() {
    // The watcher sees done_ at its next 20 ms poll; if the rescue is already running, join waits
    // for it to finish.
    done_ = true;
    thread_.join();
}

bool Rescue::done() {
    done_ = true;
    return rescued_;
}

std::string readText(const std::string& path) {
    // Binary mode keeps the NULs of /proc files; an unopenable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeText(const std::string& path, const std::string& text) {
    // Creating the parent folders first lets a plist be written to a folder that does not exist
    // yet.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "launchd-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern's own buffer is passed.
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ + "/home";
    for (const char* folder : {"home/Library/LaunchAgents", "config", "state", "runtime", "tmp"})
        fs::create_directories(root_ + "/" + folder);
    // The home, XDG folders, TMPDIR and launchd state folder all point inside the root;
    // supervisorOf and wardenOf read the state folder back from this map.
    environment_ = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_},
        {"XDG_CONFIG_HOME", root_ + "/config"},
        {"XDG_STATE_HOME", root_ + "/state"},
        {"XDG_RUNTIME_DIR", root_ + "/runtime"},
        {"TMPDIR", root_ + "/tmp"},
        {"ASTRELO_LAUNCHD_STATE_DIR", stateDir()},
    };
}

Sandbox::~Sandbox() {
    // Jobs are booted out first so that their programs are stopped before the check below.
    for (const auto& label : labels_)
        EXPECT_TRUE(bootoutAndWait(label)) << label << " stayed loaded";
    for (const auto& [pid, started] : seenPids_) {
        // A pid counts as ended when it is dead, a zombie, or now carries another start time,
        // meaning the number went to a new process; whatever is still running after 5 s gets
        // SIGKILL.
        bool ended = waitUntil([&] { return !processAlive(pid) || startTimeOf(pid) != started; },
                               std::chrono::seconds(5));
        EXPECT_TRUE(ended) << "program " << pid << " outlived its job";
        if (!ended)
            ::kill(pid, SIGKILL);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string Sandbox::domain() const {
    // The domain is per user, e.g. uid 1000 gives "gui/1000".
    return "gui/" + std::to_string(::getuid());
}

Call Sandbox::launchctl(const std::vector<std::string>& args, const std::string& shellPrefix) {
    if (shellPrefix.empty())
        return runProgram(launchctlProgram(), args);
    // launchctl becomes $0 and the arguments $1 onwards, so after the prefix (e.g. "cd /;") exec
    // runs it with the arguments passed unchanged, with no shell quoting.
    std::vector<std::string> shellArgs{"-c", shellPrefix + " exec \"$0\" \"$@\"", launchctlProgram()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runProgram("/bin/sh", shellArgs);
}
Call Sandbox::launchd(const std::vector<std::string>& args) {
    return runProgram(launchdProgram(), args);
}

Call Sandbox::runProgram(const std::string& program, const std::vector<std::string>& args) {
    // Both pipes are read to their end, as the companion's runner does: a supervisor that kept
    // them open would hang the caller. The limit, below ctest's for the whole program, turns such
    // a hang into a failed call that says so.
    constexpr auto limit = std::chrono::seconds(90);
    // status stays -1 when the program timed out, died by a signal, or could not be run; in the
    // last case err holds the system_error text.
    Call call;
    try {
        auto result = astrelo::testsupport::run(
            {.program = program, .arguments = args, .environment = environment_}, limit);
        call.out = std::move(result.out);
        call.err = std::move(result.err);
        if (result.timedOut)
            call.err += "\n[" + program + ": still running, or its output still open, after " +
                        std::to_string(limit.count()) + " s]\n";
        else if (result.status.exited())
            call.status = result.status.code;
    } catch (const std::system_error& error) {
        call.err = error.what();
    }
    return call;
}

std::string Sandbox::writeAgent(const Agent& agent, std::optional<std::string> path) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Label", plist_new_string(agent.label.c_str()));
    plist_t arguments = plist_new_array();
    for (const auto& argument : agent.arguments)
        plist_array_append_item(arguments, plist_new_string(argument.c_str()));
    plist_dict_set_item(dict, "ProgramArguments", arguments);
    plist_t environment = plist_new_dict();
    for (const auto& [name, value] : agent.environment)
        plist_dict_set_item(environment, name.c_str(), plist_new_string(value.c_str()));
    plist_dict_set_item(dict, "EnvironmentVariables", environment);
    if (agent.workingDirectory)
        plist_dict_set_item(dict, "WorkingDirectory", plist_new_string(agent.workingDirectory->c_str()));
    if (agent.standardOutPath)
        plist_dict_set_item(dict, "StandardOutPath", plist_new_string(agent.standardOutPath->c_str()));
    if (agent.standardErrorPath)
        plist_dict_set_item(dict, "StandardErrorPath", plist_new_string(agent.standardErrorPath->c_str()));
    if (agent.runAtLoad)
        plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(*agent.runAtLoad));
    if (agent.keepAlive)
        plist_dict_set_item(dict, "KeepAlive", plist_new_bool(*agent.keepAlive));
    // Because this is set after the plain boolean, the Crashed dictionary replaces it under
    // KeepAlive when both are given.
    if (agent.keepAliveCrashed) {
        plist_t keepAlive = plist_new_dict();
        plist_dict_set_item(keepAlive, "Crashed", plist_new_bool(1));
        plist_dict_set_item(dict, "KeepAlive", keepAlive);
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    if (agent.binary)
        plist_to_bin(dict, &bytes, &length);
    else
        plist_to_xml(dict, &bytes, &length);
    std::string file = path.value_or(home_ + "/Library/LaunchAgents/" + agent.label + ".plist");
    writeText(file, std::string(bytes, length));
    // The serialized buffer belongs to the caller and is released with free.
    std::free(bytes);
    plist_free(dict);
    // The label is recorded even for a custom path, so the destructor boots it out.
    labels_.insert(agent.label);
    return file;
}

std::optional<pid_t> Sandbox::pidOf(const std::string& label) {
    Call run = launchctl({"list", label});
    auto at = run.out.find("\"PID\" = ");
    if (run.status != 0 || at == std::string::npos)
        return std::nullopt;
    // 8 is the length of "PID" = with its quotes and spaces; the start time is recorded at once so
    // a later reuse of the number is recognized.
    pid_t pid = std::atoi(run.out.c_str() + at + 8);
    seenPids_.emplace(pid, startTimeOf(pid));
    return pid;
}

std::optional<int> Sandbox::lastExitStatus(const std::string& label) {
    Call run = launchctl({"list", label});
    auto at = run.out.find("\"LastExitStatus\" = ");
    if (run.status != 0 || at == std::string::npos)
        return std::nullopt;
    // 19 is the length of "LastExitStatus" = with its quotes and spaces.
    return std::atoi(run.out.c_str() + at + 19);
}

namespace {

// The processes running `launchd supervise <state folder> <label> ...`: the supervisor, and the
// warden forked from it (which names itself launchd-warden).
pid_t keeperOf(const std::string& stateDir, const std::string& label, bool warden) {
    // Only numeric /proc entries are processes; one that exits during the scan gives an empty
    // command line and is skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        auto arguments = commandLine(pid);
        if (arguments.size() < 4 || arguments[1] != "supervise" || arguments[2] != stateDir ||
            arguments[3] != label || !processAlive(pid))
            continue;
        // comm ends with a newline; the first match of the wanted kind is returned, 0 when none.
        bool isWarden = readText("/proc/" + name + "/comm") == "launchd-warden\n";
        if (isWarden == warden)
            return pid;
    }
    return 0;
}

} // namespace

pid_t Sandbox::supervisorOf(const std::string& label) const {
    // at() throws if a test removed the state variable through environment().
    return keeperOf(environment_.at("ASTRELO_LAUNCHD_STATE_DIR"), label, false);
}

pid_t Sandbox::wardenOf(const std::string& label) const {
    return keeperOf(environment_.at("ASTRELO_LAUNCHD_STATE_DIR"), label, true);
}

bool Sandbox::bootoutAndWait(const std::string& label, std::chrono::seconds limit) {
    // The bootout's own result is ignored: only the label leaving the list counts, so a label that
    // was never loaded passes at once.
    launchctl({"bootout", service(label)});
    return waitUntil([&] { return !isListed(label); }, limit);
}

} // namespace launchd::test
