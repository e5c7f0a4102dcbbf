// The layer keeps hold of its jobs under faults: a removed state folder, a supervisor killed
// outright, a child in a session of its own, log and plist paths that are not plain files.
// Each case ends with no process of the job left and the commands telling the truth.
#include "Processes.h"
#include "Sandbox.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace launchd::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

pid_t supervisorOf(Sandbox& sandbox, const std::string& label) {
    return sandbox.supervisorOf(label);
}

} // namespace

// Debian removes /run/user/UID at logout while detached processes live on.
TEST(Hold, RemovedStateFolderEndsTheJobAndSparesTheNextOne) {
    Sandbox sandbox;
    Agent agent;
    // Takes a second to stop, so that its end comes after the next bootstrap.
    agent.arguments = {"/bin/sh", "-c", "trap 'sleep 1; exit 0' TERM; while :; do sleep 0.05; done"};
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    auto first = sandbox.pidOf(agent.label);
    ASSERT_TRUE(first);
    pid_t firstSupervisor = supervisorOf(sandbox, agent.label);
    ASSERT_GT(firstSupervisor, 0);

    fs::remove_all(sandbox.stateDir());
    EXPECT_FALSE(sandbox.isListed(agent.label));
    Call boot = sandbox.bootstrap(agent);
    ASSERT_EQ(boot.status, 0) << boot.err;
    auto second = sandbox.pidOf(agent.label);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    EXPECT_TRUE(waitUntil([&] { return !processAlive(*first); }, 10s)) << "the unmanaged job keeps running";
    EXPECT_TRUE(waitUntil([&] { return !processAlive(firstSupervisor); }, 10s));
    EXPECT_EQ(sandbox.pidOf(agent.label), second) << "the old supervisor left the new job's state alone";
    Call print = sandbox.launchctl({"print", sandbox.service(agent.label)});
    EXPECT_TRUE(contains(print.out, "\tstate = running\n")) << print.out;
    EXPECT_TRUE(contains(print.out, "\truns = 1\n")) << print.out;
    EXPECT_NE(supervisorOf(sandbox, agent.label), firstSupervisor);

    // An idle job's supervisor goes too, and a folder that stays gone is no trouble.
    Agent idle;
    idle.label = "com.astrelo.idle";
    idle.arguments = {"/bin/sleep", "600"};
    idle.runAtLoad = false;
    ASSERT_EQ(sandbox.bootstrap(idle).status, 0);
    pid_t idleSupervisor = supervisorOf(sandbox, idle.label);
    pid_t secondSupervisor = supervisorOf(sandbox, agent.label);
    fs::remove_all(sandbox.stateDir());
    EXPECT_TRUE(waitUntil([&] { return !processAlive(*second) && !processAlive(idleSupervisor); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(secondSupervisor); }, 10s));
    EXPECT_FALSE(sandbox.isListed(agent.label));
    EXPECT_FALSE(sandbox.isListed(idle.label));
}

TEST(Hold, KilledSupervisorsJobEndsBeforeItReadsAsUnloaded) {
    Sandbox sandbox;
    std::string child = sandbox.root() + "/child";
    Agent agent;
    // Ignores SIGTERM, so that it outlives its supervisor, and has a child in its group.
    agent.arguments = {"/bin/sh", "-c",
                       "trap '' TERM; sleep 600 & echo $! > \"$CHILD\"; while :; do sleep 0.05; done"};
    agent.environment = {{"CHILD", child}};
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    auto program = sandbox.pidOf(agent.label);
    ASSERT_TRUE(program);
    pid_t grandchild = pidWrittenTo(child);
    ASSERT_GT(grandchild, 0);
    pid_t supervisor = supervisorOf(sandbox, agent.label);
    ASSERT_GT(supervisor, 0);

    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(supervisor); }, 5s));
    Call list = sandbox.launchctl({"list", agent.label});
    EXPECT_EQ(list.status, 113);
    EXPECT_FALSE(processAlive(*program)) << "reported unloaded while its program runs";
    EXPECT_FALSE(processAlive(grandchild)) << "reported unloaded while its program's child runs";

    Call boot = sandbox.bootstrap(agent);
    ASSERT_EQ(boot.status, 0) << boot.err;
    auto again = sandbox.pidOf(agent.label);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *program);
    ASSERT_TRUE(sandbox.bootoutAndWait(agent.label));
    EXPECT_FALSE(processAlive(*again));
}

TEST(Hold, BootoutEndsChildrenInSessionsOfTheirOwn) {
    Sandbox sandbox;
    std::string marks = sandbox.root() + "/marks";
    std::string session = sandbox.root() + "/session";
    Agent agent;
    agent.arguments = {
        "/bin/sh", "-c",
        "setsid /bin/sh -c 'echo $$ > \"$SESSION\"; trap \"echo term >> \\\"$MARKS\\\"; exit 0\" "
        "TERM; while :; do sleep 0.05; done' & exec sleep 600"};
    agent.environment = {{"SESSION", session}, {"MARKS", marks}};
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    auto program = sandbox.pidOf(agent.label);
    ASSERT_TRUE(program);
    pid_t leader = pidWrittenTo(session);
    ASSERT_GT(leader, 0);
    auto entry = launchd::processEntry(leader);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->group, leader) << "the child leads a group (and session) of its own";

    pid_t supervisor = supervisorOf(sandbox, agent.label);
    Call out = sandbox.launchctl({"bootout", sandbox.service(agent.label)});
    EXPECT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 10s));
    EXPECT_FALSE(processAlive(*program));
    EXPECT_FALSE(processAlive(leader)) << "unlisted while a process of the job lives";
    EXPECT_EQ(readText(marks), "term\n") << "SIGTERM first";
    EXPECT_TRUE(waitUntil([&] { return !processAlive(supervisor); }, 5s));
}

// The program is asked once to end, as launchd asks it: a second SIGTERM, which many programs take
// for "quit now", must not follow from the sweep over the rest of the tree.
TEST(Hold, BootoutAsksTheProgramOnce) {
    Sandbox sandbox;
    std::string marks = sandbox.root() + "/marks";
    Agent agent;
    agent.arguments = {"/usr/bin/python3", "-c",
                       "import os, signal, time\n"
                       "end = []\n"
                       "def term(*_):\n"
                       "    open(os.environ['MARKS'], 'a').write('term\\n')\n"
                       "    end.append(time.monotonic() + 0.5)\n"
                       "signal.signal(signal.SIGTERM, term)\n"
                       "open(os.environ['MARKS'], 'a').write('ready\\n')\n"
                       "while not end or time.monotonic() < end[0]:\n"
                       "    time.sleep(0.01)\n"};
    agent.environment = {{"MARKS", marks}};
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    ASSERT_TRUE(waitUntil([&] { return readText(marks) == "ready\n"; }, 10s));
    Call out = sandbox.launchctl({"bootout", sandbox.service(agent.label)});
    EXPECT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 10s));
    EXPECT_EQ(readText(marks), "ready\nterm\n");
}

// The supervisor, as subreaper, also reaps the orphans of the job's tree; the program's own exit,
// in among theirs, must still be seen, or the job reads as running for good and can never be
// stopped or restarted.
TEST(Hold, ProgramExitAmongExitingOrphansIsSeen) {
    Sandbox sandbox;
    Agent agent;
    agent.arguments = {"/bin/sh", "-c",
                       "for i in 1 2 3 4; do (while :; do (/bin/true &); done) & done; sleep 0.2; exit 3"};
    for (int run = 0; run < 10; ++run) {
        ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
        EXPECT_TRUE(waitUntil([&] { return !sandbox.pidOf(agent.label); }, 5s))
            << "run " << run << ": the program's exit was lost";
        EXPECT_EQ(sandbox.lastExitStatus(agent.label), 3 << 8);
        ASSERT_TRUE(sandbox.bootoutAndWait(agent.label, 10s)) << "run " << run;
    }
}

TEST(Hold, FifoLogPathDoesNotHoldUpTheCommands) {
    Sandbox sandbox;
    std::string fifo = sandbox.root() + "/out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Agent agent;
    agent.arguments = {"/bin/sh", "-c", "echo hello; exec sleep 600"};
    agent.standardOutPath = fifo;

    int rescuer = -1;
    Rescue rescue(15s, [&] { rescuer = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); });
    Call boot = sandbox.bootstrap(agent);
    ASSERT_FALSE(rescue.done()) << "bootstrap hung in opening the FIFO";
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_FALSE(sandbox.pidOf(agent.label));
    EXPECT_EQ(sandbox.lastExitStatus(agent.label), 78 << 8) << "EX_CONFIG, as for a log that cannot open";
    Call print = sandbox.launchctl({"print", sandbox.service(agent.label)});
    EXPECT_TRUE(contains(print.out, "cannot open StandardOutPath " + fifo)) << print.out;

    // With a reader at the other end the job starts, and writes to it as to any log.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(sandbox.launchctl({"kickstart", sandbox.service(agent.label)}).status, 0);
    EXPECT_TRUE(sandbox.pidOf(agent.label));
    pollfd wait{reader, POLLIN, 0};
    char buffer[16] = {};
    EXPECT_EQ(::poll(&wait, 1, 5000), 1);
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer), "hello\n");
    ::close(reader);

    pid_t supervisor = supervisorOf(sandbox, agent.label);
    ASSERT_TRUE(sandbox.bootoutAndWait(agent.label, 10s));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(supervisor); }, 5s));
}

TEST(Hold, PlistThatIsNoPlainFileIsRefusedWithoutReadingIt) {
    Sandbox sandbox;
    std::string large = sandbox.root() + "/large.plist";
    // Valid XML of more than the limit: whitespace in front of a good property list.
    writeText(large,
              std::string(2 << 20, ' ') + readText(sandbox.writeAgent(Agent{.arguments = {"/bin/true"}})));
    struct Case {
        std::string path, reason;
    } cases[] = {
        {"/dev/zero", "Not a regular file"},
        {"/dev/null", "Not a regular file"},
        {large, "Larger than"},
    };
    for (const auto& c : cases) {
        // Bounded memory, so that a reader without a limit fails rather than taking the machine's.
        // AddressSanitizer reserves far more address space than any such limit, and has a bound
        // of its own.
#ifdef __SANITIZE_ADDRESS__
        const char* bound = "export ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=2000\";";
#else
        const char* bound = "ulimit -v 2000000;";
#endif
        Call run = sandbox.launchctl({"bootstrap", sandbox.domain(), c.path}, bound);
        EXPECT_EQ(run.status, 5) << c.path;
        EXPECT_EQ(run.err.rfind("Bootstrap failed: 5: Input/output error\n", 0), 0u) << run.err;
        EXPECT_TRUE(contains(run.err, c.reason)) << c.path << ": " << run.err;
    }
    EXPECT_FALSE(sandbox.isListed("com.astrelo.test"));
    for (const auto& entry : fs::directory_iterator(sandbox.stateDir()))
        EXPECT_EQ(entry.path().filename(), "lock") << "left behind: " << entry.path();
}
