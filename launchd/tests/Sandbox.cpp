#include "Sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace launchd::test {

std::string launchctlProgram() {
    const char* path = std::getenv("ASTRELO_TEST_LAUNCHCTL");
    return path ? path : "launchctl";
}

std::string launchdProgram() {
    return fs::path(launchctlProgram()).parent_path() / "launchd";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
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
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> commandLine(pid_t pid) {
    std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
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
    done_ = true;
    thread_.join();
}

bool Rescue::done() {
    done_ = true;
    return rescued_;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "launchd-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ + "/home";
    for (const char* folder : {"home/Library/LaunchAgents", "config", "state", "runtime", "tmp"})
        fs::create_directories(root_ + "/" + folder);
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
    for (const auto& label : labels_)
        EXPECT_TRUE(bootoutAndWait(label)) << label << " stayed loaded";
    for (pid_t pid : seenPids_) {
        bool ended = waitUntil([&] { return !processAlive(pid); }, std::chrono::seconds(5));
        EXPECT_TRUE(ended) << "program " << pid << " outlived its job";
        if (!ended)
            ::kill(pid, SIGKILL);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string Sandbox::domain() const {
    return "gui/" + std::to_string(::getuid());
}

Call Sandbox::launchctl(const std::vector<std::string>& args, const std::string& shellPrefix) {
    if (shellPrefix.empty())
        return runProgram(launchctlProgram(), args);
    std::vector<std::string> shellArgs{"-c", shellPrefix + " exec \"$0\" \"$@\"", launchctlProgram()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runProgram("/bin/sh", shellArgs);
}
Call Sandbox::launchd(const std::vector<std::string>& args) {
    return runProgram(launchdProgram(), args);
}

Call Sandbox::runProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment_)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& argument : argText)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Call run;
    // Both pipes are read to their end, as the companion's runner does: a supervisor that kept
    // them open would hang the caller here.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (spawned == 0 && open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0)
        return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
    std::free(bytes);
    plist_free(dict);
    labels_.insert(agent.label);
    return file;
}

std::optional<pid_t> Sandbox::pidOf(const std::string& label) {
    Call run = launchctl({"list", label});
    auto at = run.out.find("\"PID\" = ");
    if (run.status != 0 || at == std::string::npos)
        return std::nullopt;
    pid_t pid = std::atoi(run.out.c_str() + at + 8);
    seenPids_.insert(pid);
    return pid;
}

std::optional<int> Sandbox::lastExitStatus(const std::string& label) {
    Call run = launchctl({"list", label});
    auto at = run.out.find("\"LastExitStatus\" = ");
    if (run.status != 0 || at == std::string::npos)
        return std::nullopt;
    return std::atoi(run.out.c_str() + at + 19);
}

namespace {

// The processes running `launchd supervise <state folder> <label> ...`: the supervisor, and the
// warden forked from it (which names itself launchd-warden).
pid_t keeperOf(const std::string& stateDir, const std::string& label, bool warden) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        auto arguments = commandLine(pid);
        if (arguments.size() < 4 || arguments[1] != "supervise" || arguments[2] != stateDir ||
            arguments[3] != label || !processAlive(pid))
            continue;
        bool isWarden = readText("/proc/" + name + "/comm") == "launchd-warden\n";
        if (isWarden == warden)
            return pid;
    }
    return 0;
}

} // namespace

pid_t Sandbox::supervisorOf(const std::string& label) const {
    return keeperOf(environment_.at("ASTRELO_LAUNCHD_STATE_DIR"), label, false);
}

pid_t Sandbox::wardenOf(const std::string& label) const {
    return keeperOf(environment_.at("ASTRELO_LAUNCHD_STATE_DIR"), label, true);
}

bool Sandbox::bootoutAndWait(const std::string& label, std::chrono::seconds limit) {
    launchctl({"bootout", service(label)});
    return waitUntil([&] { return !isListed(label); }, limit);
}

} // namespace launchd::test
