// The layer under faults from outside: a pid taken over by an unrelated process, a slow or
// interrupted start, a state folder that cannot be written, a stopped lock holder or supervisor,
// a command from another PID namespace, closed standard descriptors, a supervisor killed while
// its job stops, a FIFO put in place of a state file. Each case checks that `list` and `print` tell
// what /proc says, and that a bystander process outside the job gets no signal.
#include "Bystander.h"
#include "Processes.h"
#include "Sandbox.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <algorithm>
#include <regex>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace launchd::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool isRoot() {
    return ::geteuid() == 0;
}

// One job and one bystander. The job's program runs until $STOP exists, then exits 3.
struct Scene {
    Sandbox sandbox;
    Bystander bystander{sandbox.root()};
    std::string stop = sandbox.root() + "/stop";
    Agent agent{.label = "com.astrelo.fault",
                .arguments = {"/bin/sh", "-c", "while [ ! -e \"$STOP\" ]; do sleep 0.05; done; exit 3"},
                .environment = {{"STOP", sandbox.root() + "/stop"}}};
    std::vector<pid_t> programs; // every program of the job seen running

    pid_t start() {
        Call boot = sandbox.bootstrap(agent);
        EXPECT_EQ(boot.status, 0) << boot.err;
        return running();
    }
    pid_t running() {
        auto pid = sandbox.pidOf(agent.label);
        if (pid)
            programs.push_back(*pid);
        return pid.value_or(0);
    }
    void stopProgram(pid_t program) {
        writeText(stop, "");
        EXPECT_TRUE(waitUntil([&] { return !processAlive(program); }, 10s));
    }

    // `list` and `print` against /proc: "PID" and "running" only for a live program of the
    // job, and the same answer from both.
    void expectTruth(const std::string& when) {
        SCOPED_TRACE(when);
        Call list = sandbox.launchctl({"list", agent.label});
        Call print = sandbox.launchctl({"print", sandbox.service(agent.label)});
        if (list.status == 113) {
            EXPECT_EQ(print.status, 113) << print.out;
            for (pid_t program : programs)
                EXPECT_FALSE(processAlive(program)) << "unloaded while program " << program << " runs";
            return;
        }
        ASSERT_EQ(list.status, 0) << list.err;
        ASSERT_EQ(print.status, 0) << print.err;
        std::smatch match;
        if (std::regex_search(list.out, match, std::regex("\"PID\" = (\\d+);"))) {
            pid_t pid = std::stoi(match[1]);
            EXPECT_TRUE(processAlive(pid)) << "PID " << pid << " listed for a dead program";
            EXPECT_NE(std::find(programs.begin(), programs.end(), pid), programs.end())
                << pid << " is no program of the job";
            EXPECT_TRUE(contains(print.out, "\tstate = running\n")) << print.out;
            EXPECT_TRUE(contains(print.out, "\tpid = " + std::to_string(pid) + "\n")) << print.out;
        } else {
            for (pid_t program : programs)
                EXPECT_FALSE(processAlive(program)) << "no PID listed while program " << program << " runs";
            EXPECT_TRUE(contains(print.out, "\tstate = not running\n")) << print.out;
        }
    }
};

// A mount namespace of the test's own, so that mounts over its state folder are seen by the
// programs it starts and by no one else, and go with it. Root only.
bool privateMounts() {
    static const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

class Mount {
public:
    Mount(const std::string& target, const char* type, const char* source, unsigned long flags,
          const char* options)
        : target_(target) {
        fs::create_directories(target);
        mounted_ = ::mount(source, target.c_str(), type, flags, options) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~Mount() {
        if (mounted_)
            ::umount2(target_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string target_;
    bool mounted_ = false;
    int error_ = 0;
};

// The state folder made read-only under a running job, and writable again when this ends: for
// root a read-only bind mount over it (root writes anywhere else), for a user mode 0500.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& folder) : folder_(folder) {
        if (isRoot()) {
            bind_.emplace(folder, nullptr, folder.c_str(), MS_BIND, nullptr);
            ok_ = bind_->mounted() &&
                  ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        } else {
            ok_ = ::chmod(folder.c_str(), 0500) == 0;
        }
    }
    ~ReadOnlyFolder() { writable(); }
    bool ok() const { return ok_; }
    void writable() {
        if (isRoot())
            bind_.reset();
        else
            ::chmod(folder_.c_str(), 0700);
    }

private:
    std::string folder_;
    std::optional<Mount> bind_;
    bool ok_ = false;
};

std::string unlessRoot() {
    return isRoot() ? "" : "needs root (a mount of its own)";
}

// --- The cases ---

// The supervisor and its warden are killed outright, the program dies, and an unrelated process
// takes the program's pid, makes a session (and group) of its own, leaves a child in it and
// exits. The child must be left alone by every command that looks at the job.
std::optional<pid_t> takePid(pid_t wanted, const std::string& marks) {
    auto command = Bystander::command();
    std::vector<char*> argv;
    for (auto& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string marksEntry = "MARKS=" + marks;
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {marksEntry.data(), path, nullptr};
    for (int attempt = 0; attempt < 200; ++attempt) {
        int report[2];
        if (::pipe(report) != 0)
            return std::nullopt;
        writeText("/proc/sys/kernel/ns_last_pid", std::to_string(wanted - 1));
        pid_t taker = ::fork();
        if (taker == 0) {
            if (::getpid() != wanted)
                ::_exit(1);
            ::setsid();
            pid_t child = ::fork();
            if (child == 0) {
                ::execve(argv[0], argv.data(), envp);
                ::_exit(127);
            }
            (void)!::write(report[1], &child, sizeof child);
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t child = 0;
        bool took = taker == wanted && ::read(report[0], &child, sizeof child) == sizeof child;
        ::close(report[0]);
        ::waitpid(taker, nullptr, 0);
        if (took)
            return child;
    }
    return std::nullopt; // the machine's other processes kept taking the number first
}

std::string unlessPidsCanBeChosen() {
    if (!isRoot())
        return "needs root to choose the next pid (/proc/sys/kernel/ns_last_pid)";
    return ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0 ? "" : "/proc/sys/kernel/ns_last_pid is not writable";
}

void pidReused(Scene& scene) {
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    pid_t supervisor = scene.sandbox.supervisorOf(scene.agent.label);
    auto keepers = launchd::processEntry(supervisor);
    ASSERT_TRUE(keepers);
    ASSERT_EQ(::kill(-keepers->group, SIGKILL), 0) << "the supervisor and its warden";
    // Free once no process, zombies included, has it as pid or group (its group's last members
    // are reaped by whoever inherited them, which can take a while).
    ASSERT_TRUE(waitUntil(
        [&] {
            auto table = launchd::processTable();
            return std::none_of(table.begin(), table.end(), [&](const launchd::ProcessEntry& process) {
                return process.pid == program || process.group == program;
            });
        },
        15s))
        << "the program's pid is free again";

    std::string marks = scene.sandbox.root() + "/reuser-marks";
    auto child = takePid(program, marks);
    if (!child)
        GTEST_SKIP() << "pid " << program << " could not be taken back";
    Bystander reuser(*child, marks);
    ASSERT_TRUE(Bystander::awaitReady(marks));
    auto entry = launchd::processEntry(*child);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->group, program) << "the child lives in a group under the program's old pid";

    scene.expectTruth("with the pid taken over");
    EXPECT_EQ(scene.sandbox.launchctl({"list", scene.agent.label}).status, 113);
    EXPECT_TRUE(reuser.untouched()) << "signals: " << reuser.signalsSeen();
    Call boot = scene.sandbox.bootstrap(scene.agent);
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_TRUE(reuser.untouched()) << "signals: " << reuser.signalsSeen();
    scene.running();
}

// A write lease on the program file holds its exec, and so the supervisor's start, for as long
// as the test wants (the kernel breaks it only after lease-break-time).
class HeldProgram {
public:
    explicit HeldProgram(const std::string& path, const std::string& script) {
        writeText(path, "#!/bin/sh\n" + script + "\n");
        fs::permissions(path, fs::perms::owner_all);
        previous_ = ::signal(SIGIO, SIG_IGN); // the lease holder is told of each open
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~HeldProgram() {
        release();
        ::signal(SIGIO, previous_);
    }
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool held_ = false;
    sighandler_t previous_ = SIG_DFL;
};

std::string unlessLeasesHold() {
    int seconds = std::atoi(readText("/proc/sys/fs/lease-break-time").c_str());
    if (readText("/proc/sys/fs/leases-enable") != "1\n" || seconds < 20)
        return "file leases are off or broken within 20 s (/proc/sys/fs/lease-break-time)";
    return "";
}

void slowStart(Scene& scene, bool interruptBootstrap) {
    std::string program = scene.sandbox.root() + "/program";
    HeldProgram held(program, "exec sleep 600");
    ASSERT_TRUE(held.held());
    scene.agent.arguments = {program};
    std::string pidFile = scene.sandbox.root() + "/bootstrap.pid";
    Call boot;
    std::thread bootstrap([&] {
        boot = scene.sandbox.launchctl({"bootstrap", scene.sandbox.domain(), scene.sandbox.writeAgent(scene.agent)},
                                       "echo $$ > \"" + pidFile + "\";");
    });
    if (interruptBootstrap) {
        // Interrupted while it waits for the supervisor, as Ctrl-C would.
        ASSERT_TRUE(waitUntil([&] { return scene.sandbox.supervisorOf(scene.agent.label) != 0; }, 10s));
        ::kill(pidWrittenTo(pidFile), SIGINT);
        bootstrap.join();
        EXPECT_NE(boot.status, 0);
    } else {
        bootstrap.join();
        EXPECT_EQ(boot.status, 0) << "loaded and still starting: " << boot.err;
    }
    held.release();
    EXPECT_TRUE(waitUntil([&] { return scene.running() != 0; }, 10s)) << "the job went with the handshake";
    EXPECT_NE(scene.sandbox.supervisorOf(scene.agent.label), 0);
}

// The program exits while its supervisor cannot write the status: `list` must not show it as
// running meanwhile, and the status is written once the folder can be written again.
void unwritableStatus(Scene& scene, const std::function<std::function<void()>(const std::string&)>& block) {
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    std::function<void()> unblock = block(scene.sandbox.stateDir());
    if (!unblock)
        return;
    scene.stopProgram(program);
    scene.expectTruth("after the exit, not yet written");
    unblock();
    EXPECT_TRUE(waitUntil([&] { return scene.sandbox.lastExitStatus(scene.agent.label) == 3 << 8; }, 10s))
        << "the exit status is written once it can be";
    scene.expectTruth("once written");
}

void readOnlyFolder(Scene& scene) {
    if (isRoot()) {
        ASSERT_TRUE(privateMounts()); // before the supervisor starts, so that it sees the mount
    }
    std::optional<ReadOnlyFolder> readOnly;
    unwritableStatus(scene, [&](const std::string& folder) -> std::function<void()> {
        readOnly.emplace(folder);
        EXPECT_TRUE(readOnly->ok()) << errno;
        if (!readOnly->ok())
            return {};
        return [&] { readOnly->writable(); };
    });
}

void fullFolder(Scene& scene) {
    ASSERT_TRUE(privateMounts());
    Mount small(scene.sandbox.stateDir(), "tmpfs", "tmpfs", 0, "size=256k,mode=0700");
    ASSERT_TRUE(small.mounted()) << small.error();
    std::string filler = scene.sandbox.stateDir() + "/filler";
    unwritableStatus(scene, [&](const std::string&) -> std::function<void()> {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
        return [filler] { fs::remove(filler); };
    });
    EXPECT_TRUE(scene.sandbox.bootoutAndWait(scene.agent.label));
}

// A process holds the folder's lock and is stopped (a debugger, SIGSTOP): every command still
// answers, the status still gets written once the holder lets go.
void stoppedLockHolder(Scene& scene) {
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((scene.sandbox.stateDir() + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    scene.stopProgram(program);

    Call list, print, kickstart, bootout, bootstrap;
    {
        Rescue rescue(40s, [holder] { ::kill(holder, SIGKILL); });
        Agent other{.label = "com.astrelo.other", .arguments = {"/bin/sleep", "600"}};
        std::string otherPlist = scene.sandbox.writeAgent(other);
        std::vector<std::thread> calls;
        calls.emplace_back([&] { list = scene.sandbox.launchctl({"list", scene.agent.label}); });
        calls.emplace_back([&] { print = scene.sandbox.launchctl({"print", scene.sandbox.service(scene.agent.label)}); });
        calls.emplace_back(
            [&] { kickstart = scene.sandbox.launchctl({"kickstart", "-k", scene.sandbox.service(scene.agent.label)}); });
        calls.emplace_back([&] { bootout = scene.sandbox.launchctl({"bootout", scene.sandbox.service(scene.agent.label)}); });
        calls.emplace_back([&] { bootstrap = scene.sandbox.launchctl({"bootstrap", scene.sandbox.domain(), otherPlist}); });
        for (auto& call : calls)
            call.join();
        ASSERT_FALSE(rescue.done()) << "a command waited for the stopped holder";
    }
    EXPECT_EQ(list.status, 0) << "a read answers without the lock: " << list.err;
    EXPECT_FALSE(contains(list.out, "\"PID\"")) << list.out;
    EXPECT_TRUE(contains(print.out, "\tstate = not running\n")) << print.out;
    for (const Call* change : {&kickstart, &bootout}) {
        EXPECT_EQ(change->status, 60) << change->err;
        EXPECT_TRUE(contains(change->err, "Operation timed out")) << change->err;
    }
    EXPECT_EQ(bootstrap.status, 5);
    EXPECT_TRUE(contains(bootstrap.err, "timed out waiting for the lock")) << bootstrap.err;

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return scene.sandbox.lastExitStatus(scene.agent.label) == 3 << 8; }, 10s));
    EXPECT_FALSE(scene.sandbox.isListed("com.astrelo.other"));
}

// `list` from a PID namespace of its own, sharing the state folder: the lock holder's pid
// means nothing there, yet the lock is held.
std::vector<std::string> newPidNamespace() {
    if (isRoot())
        return {"--pid", "--fork"};
    return {"--user", "--map-root-user", "--pid", "--fork"};
}

std::string unlessPidNamespaces() {
    Sandbox probe;
    auto arguments = newPidNamespace();
    arguments.push_back("/bin/true");
    return probe.runProgram("/usr/bin/unshare", arguments).status == 0 ? "" : "cannot make a PID namespace here";
}

void otherPidNamespace(Scene& scene) {
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    auto arguments = newPidNamespace();
    for (const std::string& argument : {launchctlProgram(), std::string("list"), scene.agent.label})
        arguments.push_back(argument);
    Call inside = scene.sandbox.runProgram("/usr/bin/unshare", arguments);
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_TRUE(contains(inside.out, "\"PID\" = " + std::to_string(program) + ";")) << inside.out;
    EXPECT_EQ(scene.running(), program) << "the job lives on, loaded";
    EXPECT_TRUE(processAlive(program));
}

void closedStdio(Scene& scene) {
    Call boot = scene.sandbox.launchctl(
        {"bootstrap", scene.sandbox.domain(), scene.sandbox.writeAgent(scene.agent)}, "exec 0<&- 1>&-;");
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(scene.running(), 0);
}

// bootout: the program ends at SIGTERM, a member of its group ignores it and waits for the
// SIGKILL at the deadline; the supervisor is killed meanwhile.
void supervisorKilledDuringGrace(Scene& scene) {
    std::string memberFile = scene.sandbox.root() + "/member";
    scene.agent.arguments = {"/bin/sh", "-c",
                             "trap '' TERM; sleep 600 & echo $! > \"$MEMBER\"; trap - TERM; "
                             "while :; do sleep 0.05; done"};
    scene.agent.environment["MEMBER"] = memberFile;
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    pid_t member = pidWrittenTo(memberFile);
    ASSERT_GT(member, 0);
    ASSERT_EQ(launchd::processEntry(member)->group, program);
    pid_t supervisor = scene.sandbox.supervisorOf(scene.agent.label);

    ASSERT_EQ(scene.sandbox.launchctl({"bootout", scene.sandbox.service(scene.agent.label)}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(program); }, 10s));
    ASSERT_TRUE(processAlive(member)) << "the member waits for the deadline";
    scene.expectTruth("in the grace period");
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    bool ended = waitUntil([&] { return !processAlive(member); }, 10s);
    EXPECT_TRUE(ended) << "the member outlived its job";
    if (!ended)
        ::kill(member, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !scene.sandbox.isListed(scene.agent.label); }, 10s));
}

void fifoInPlaceOfTheLockFile(Scene& scene) {
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    std::string alive = scene.sandbox.stateDir() + "/" + scene.agent.label + ".alive";
    ASSERT_TRUE(fs::remove(alive));
    ASSERT_EQ(::mkfifo(alive.c_str(), 0600), 0);
    int writer = -1;
    Call list;
    {
        Rescue rescue(15s, [&] { writer = ::open(alive.c_str(), O_WRONLY | O_NONBLOCK); });
        list = scene.sandbox.launchctl({"list", scene.agent.label});
        ASSERT_FALSE(rescue.done()) << "list waited on the FIFO";
    }
    if (writer >= 0)
        ::close(writer);
    EXPECT_EQ(list.status, 113) << "the state is not the supervisor's any more";
    EXPECT_TRUE(waitUntil([&] { return !processAlive(program); }, 10s));
}

// The supervisor is stopped (a debugger, SIGSTOP): requests wait in its channel. kickstart gives
// its own answer within the 30 s a caller such as the companion gives a command, so that the
// caller sees "Operation timed out" instead of having to end it.
void stoppedSupervisor(Scene& scene) {
    pid_t program = scene.start();
    ASSERT_GT(program, 0);
    pid_t supervisor = scene.sandbox.supervisorOf(scene.agent.label);
    ASSERT_EQ(::kill(supervisor, SIGSTOP), 0);
    scene.expectTruth("with the supervisor stopped");
    Call kickstart = scene.sandbox.runProgram(
        "/usr/bin/timeout", {"30", launchctlProgram(), "kickstart", "-k", scene.sandbox.service(scene.agent.label)});
    ASSERT_EQ(::kill(supervisor, SIGCONT), 0);
    EXPECT_EQ(kickstart.status, 60) << "124: the caller had to end it. " << kickstart.err;
    EXPECT_TRUE(contains(kickstart.err, "Kickstart failed: 60: Operation timed out\n")) << kickstart.err;
    EXPECT_TRUE(waitUntil(
        [&] {
            pid_t now = scene.running();
            return now != 0 && now != program;
        },
        10s))
        << "the restart waited in the channel and happens once the supervisor goes on";
}

struct FaultCase {
    const char* name;
    std::function<std::string()> unavailable; // why the case cannot run here; empty when it can
    std::function<void(Scene&)> run;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

std::string always() {
    return "";
}

const FaultCase kFaults[] = {
    {"PidReusedByAnUnrelatedGroup", unlessPidsCanBeChosen, pidReused},
    {"SupervisorSlowedPastTheHandshake", unlessLeasesHold, [](Scene& s) { slowStart(s, false); }},
    {"BootstrapInterruptedDuringItsWait", unlessLeasesHold, [](Scene& s) { slowStart(s, true); }},
    {"ReadOnlyStateFolder", always, readOnlyFolder},
    {"FullStateFolder", unlessRoot, fullFolder},
    {"StoppedLockHolder", always, stoppedLockHolder},
    {"ListFromAnotherPidNamespace", unlessPidNamespaces, otherPidNamespace},
    {"BootstrapWithStdinAndStdoutClosed", always, closedStdio},
    {"SupervisorKilledDuringTheGracePeriod", always, supervisorKilledDuringGrace},
    {"FifoInPlaceOfTheLockFile", always, fifoInPlaceOfTheLockFile},
    {"StoppedSupervisor", always, stoppedSupervisor},
};

class Faults : public testing::TestWithParam<FaultCase> {};

} // namespace

TEST_P(Faults, CommandsTellTheTruthAndSpareOthers) {
    const FaultCase& fault = GetParam();
    if (std::string reason = fault.unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    Scene scene;
    ASSERT_TRUE(scene.bystander.untouched());
    fault.run(scene);
    if (testing::Test::IsSkipped())
        return;
    scene.expectTruth("at the end");
    EXPECT_TRUE(scene.bystander.untouched()) << "signals: " << scene.bystander.signalsSeen();
}

INSTANTIATE_TEST_SUITE_P(Launchd, Faults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& fault) { return fault.param.name; });
