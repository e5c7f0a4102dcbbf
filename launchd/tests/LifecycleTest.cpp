// One job through its life: bootstrap, list, kickstart, bootout, and the ways a start fails.
#include "Sandbox.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace launchd::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the script with /bin/sh -c, so a single string can hold traps, loops and redirections.
std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// Waits for SIGTERM, noting it in $MARKS, and exits 0 like the server does.
const std::string kTermLoop = "trap 'echo term >> \"$MARKS\"; exit 0' TERM; while :; do sleep 0.05; done";

} // namespace

TEST(Lifecycle, RunAtLoadJobFromBootstrapToBootout) {
    Sandbox sandbox;
    std::string logs = sandbox.root() + "/logs";
    std::string work = sandbox.root() + "/work";
    fs::create_directories(work);
    // A line already in the log shows whether the job's output is appended rather than written
    // over.
    writeText(logs + "/out.log", "old line\n");
    // Set only in launchctl's environment; the job's LEAK= must come out empty.
    sandbox.environment()["CALLER_ONLY"] = "leaked";
    std::string marks = sandbox.root() + "/marks";

    Agent agent;
    agent.arguments =
        shell("echo \"PORT=$PORT HOME=$HOME LEAK=$CALLER_ONLY\"; pwd; echo oops >&2; " + kTermLoop);
    agent.environment = {{"PORT", "18080"}, {"MARKS", marks}};
    agent.workingDirectory = work;
    agent.standardOutPath = logs + "/out.log";
    agent.standardErrorPath = logs + "/err.log";
    // A 077 umask in the caller; err.log is still expected to be 0644, so the log's mode does not
    // follow the caller's umask. The old umask is restored right after.
    mode_t previous = ::umask(077);
    Call boot = sandbox.bootstrap(agent);
    ::umask(previous);
    ASSERT_EQ(boot.status, 0) << boot.err;
    // A successful bootstrap writes nothing to stdout or stderr.
    EXPECT_EQ(boot.out + boot.err, "");

    auto first = sandbox.pidOf(agent.label);
    ASSERT_TRUE(first) << "RunAtLoad starts the program before bootstrap returns";
    Call list = sandbox.launchctl({"list", agent.label});
    for (const char* line :
         {"\t\"Label\" = \"com.astrelo.test\";\n", "\t\"OnDemand\" = true;\n", "\t\"LastExitStatus\" = 0;\n",
          "\t\"ProgramArguments\" = (\n\t\t\"/bin/sh\";\n\t\t\"-c\";\n"})
        EXPECT_TRUE(contains(list.out, line)) << line << " missing in\n" << list.out;
    // The list output is one brace-wrapped block that ends with the ProgramArguments list.
    EXPECT_EQ(list.out.rfind("{\n", 0), 0u);
    EXPECT_TRUE(list.out.ends_with("\t);\n};\n"));

    // The script prints to stderr only after both stdout lines, so once "oops" shows up out.log
    // holds everything it will get.
    ASSERT_TRUE(waitUntil([&] { return contains(readText(logs + "/err.log"), "oops"); }, 5s));
    // pwd prints the resolved folder, hence canonical on the expected side.
    EXPECT_EQ(readText(logs + "/out.log"), "old line\nPORT=18080 HOME=" + sandbox.home() + " LEAK=\n" +
                                               fs::canonical(work).string() + "\n")
        << "appended to, with the plist's environment and working folder and none of the caller's";
    struct stat st {};
    ASSERT_EQ(::stat((logs + "/err.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A label already loaded cannot be bootstrapped again; the answer is status 5 with launchctl's
    // I/O error line.
    Call again = sandbox.bootstrap(agent);
    EXPECT_EQ(again.status, 5);
    EXPECT_TRUE(contains(again.err, "Bootstrap failed: 5: Input/output error\n")) << again.err;

    EXPECT_EQ(sandbox.launchctl({"kickstart", sandbox.service(agent.label)}).status, 0);
    EXPECT_EQ(sandbox.pidOf(agent.label), first) << "kickstart leaves a running job alone";

    // -k stops the running program with SIGTERM, so the trap writes its first "term", and then
    // starts a new one.
    Call restart = sandbox.launchctl({"kickstart", "-k", sandbox.service(agent.label)});
    EXPECT_EQ(restart.status, 0) << restart.err;
    auto second = sandbox.pidOf(agent.label);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(processAlive(*first));
    EXPECT_EQ(sandbox.lastExitStatus(agent.label), 0) << "SIGTERM, then exit 0";
    EXPECT_EQ(readText(marks), "term\n");

    Call out = sandbox.launchctl({"bootout", sandbox.service(agent.label)});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 10s));
    EXPECT_FALSE(processAlive(*second));
    EXPECT_EQ(readText(marks), "term\nterm\n");
    // Booting out a label that is no longer loaded gives status 3.
    EXPECT_EQ(sandbox.launchctl({"bootout", sandbox.service(agent.label)}).status, 3);
}

TEST(Lifecycle, RunAtLoadFalseStaysIdleUntilKickstart) {
    Sandbox sandbox;
    Agent agent;
    // The program sleeps 2 s before exiting 3, so it can be seen running after kickstart and then
    // gone.
    agent.arguments = shell("sleep 2; exit 3");
    agent.runAtLoad = false;
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);

    EXPECT_TRUE(sandbox.isListed(agent.label));
    EXPECT_FALSE(sandbox.pidOf(agent.label));
    Call print = sandbox.launchctl({"print", sandbox.service(agent.label)});
    EXPECT_EQ(print.status, 0);
    // Before any start, print shows zero runs and "(never exited)" instead of a code.
    for (const char* line :
         {"\tstate = not running\n", "\truns = 0\n", "\tlast exit code = (never exited)\n", "\tpath = "})
        EXPECT_TRUE(contains(print.out, line)) << line << " missing in\n" << print.out;

    ASSERT_EQ(sandbox.launchctl({"kickstart", sandbox.service(agent.label)}).status, 0);
    EXPECT_TRUE(sandbox.pidOf(agent.label));
    ASSERT_TRUE(waitUntil([&] { return !sandbox.pidOf(agent.label); }, 15s)) << "PID goes with the program";
    EXPECT_TRUE(sandbox.isListed(agent.label)) << "an ended job stays loaded";
    // 3 << 8 = 768, the wait status of exit 3.
    EXPECT_EQ(sandbox.lastExitStatus(agent.label), 3 << 8) << "the raw wait status";
    print = sandbox.launchctl({"print", sandbox.service(agent.label)});
    EXPECT_TRUE(contains(print.out, "\truns = 1\n")) << print.out;
    EXPECT_TRUE(contains(print.out, "\tlast exit code = 3\n")) << print.out;
}

TEST(Lifecycle, StartsThatCannotHappenAreReported) {
    Sandbox sandbox;
    std::string missing = sandbox.root() + "/no-such-folder";
    struct Case {
        std::string label;
        Agent agent;
        std::string reason;
    };
    // Every case starts from a plain sleeper, and each then breaks one field.
    auto make = [&](const std::string& label) {
        Agent agent;
        agent.label = label;
        agent.arguments = {"/bin/sleep", "60"};
        return agent;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"out.folder", make("out.folder"), "cannot open StandardOutPath " + missing + "/stdout.log"});
    cases.back().agent.standardOutPath = missing + "/stdout.log";
    cases.push_back(
        {"err.folder", make("err.folder"), "cannot open StandardErrorPath " + missing + "/e.log"});
    cases.back().agent.standardErrorPath = missing + "/e.log";
    cases.push_back({"work.folder", make("work.folder"), "cannot enter WorkingDirectory " + missing});
    cases.back().agent.workingDirectory = missing;
    cases.push_back({"no.program", make("no.program"), "cannot run " + missing + "/astrelo"});
    cases.back().agent.arguments = {missing + "/astrelo"};

    for (const auto& c : cases) {
        ASSERT_EQ(sandbox.bootstrap(c.agent).status, 0) << c.label << ": the job loads, only its start fails";
        EXPECT_FALSE(sandbox.pidOf(c.label)) << c.label;
        // 78 << 8: a start that cannot happen is recorded as though the program exited 78, which
        // print names EX_CONFIG.
        EXPECT_EQ(sandbox.lastExitStatus(c.label), 78 << 8) << c.label;
        Call print = sandbox.launchctl({"print", sandbox.service(c.label)});
        EXPECT_TRUE(contains(print.out, "\tlast exit code = 78: EX_CONFIG\n")) << print.out;
        EXPECT_TRUE(contains(print.out, c.reason)) << c.reason << " missing in\n" << print.out;
    }

    // Once the missing folder exists, the same loaded job starts and opens its stdout log there.
    fs::create_directories(missing);
    ASSERT_EQ(sandbox.launchctl({"kickstart", sandbox.service("out.folder")}).status, 0);
    EXPECT_TRUE(sandbox.pidOf("out.folder")) << "starts once the folder exists";
    EXPECT_TRUE(fs::exists(missing + "/stdout.log"));
}

TEST(Lifecycle, ProgramIgnoringSigtermIsKilledAfterTheExitTimeout) {
    Sandbox sandbox;
    Agent agent;
    agent.arguments = shell("trap '' TERM; while :; do sleep 0.05; done");
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    auto pid = sandbox.pidOf(agent.label);
    ASSERT_TRUE(pid);

    auto start = std::chrono::steady_clock::now();
    // bootout returns at once; the program keeps running because it ignores SIGTERM.
    ASSERT_EQ(sandbox.launchctl({"bootout", sandbox.service(agent.label)}).status, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(processAlive(*pid));
    EXPECT_TRUE(sandbox.isListed(agent.label)) << "listed until the program has ended";
    // While it is stopping the label is still loaded, so a new bootstrap gets 5.
    EXPECT_EQ(sandbox.bootstrap(agent).status, 5) << "still loaded while it stops";

    ASSERT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 40s));
    // The forced kill comes no sooner than 20 s after bootout; the 40 s wait leaves room past
    // that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(processAlive(*pid));
}

TEST(Lifecycle, DeadSupervisorReadsAsUnloadedAndTakesItsProgram) {
    Sandbox sandbox;
    Agent agent;
    agent.arguments = {"/bin/sleep", "600"};
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    auto pid = sandbox.pidOf(agent.label);
    ASSERT_TRUE(pid);
    std::set<std::string> descriptors;
    // The program's open descriptors are read from /proc; only stdin, stdout and stderr may
    // remain.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
        descriptors.insert(entry.path().filename());
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}))
        << "nothing of launchctl or its supervisor";
    pid_t supervisor = sandbox.supervisorOf(agent.label);
    ASSERT_GT(supervisor, 0);

    ::kill(supervisor, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(*pid); }, 5s));
    Call reload = sandbox.bootstrap(agent);
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_TRUE(sandbox.pidOf(agent.label));
}

TEST(Lifecycle, SignalsTheCallerIgnoresReachTheJobAsDefaults) {
    Sandbox sandbox;
    Agent agent;
    agent.arguments = {"/bin/sleep", "600"};
    std::string plist = sandbox.writeAgent(agent);
    // A caller that ignores SIGTERM and SIGCHLD passes both on through exec.
    Call boot = sandbox.launchctl({"bootstrap", sandbox.domain(), plist}, "trap '' TERM CHLD;");
    ASSERT_EQ(boot.status, 0) << boot.err;
    auto first = sandbox.pidOf(agent.label);
    ASSERT_TRUE(first);

    ASSERT_EQ(sandbox.launchctl({"kickstart", "-k", sandbox.service(agent.label)}).status, 0);
    // SIGTERM (15) as the raw wait status means the program died from the first signal, so it did
    // not keep the ignored handling.
    EXPECT_EQ(sandbox.lastExitStatus(agent.label), SIGTERM) << "ended by SIGTERM, not by the later SIGKILL";
    auto second = sandbox.pidOf(agent.label);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
}

// A name may hold '=' in a property list; in the loaded job it stays that name, and since no
// environment can hold such a name the program does not get it (setenv refuses it too).
TEST(Lifecycle, EnvironmentNamesKeepTheirEqualsSigns) {
    Sandbox sandbox;
    Agent agent;
    agent.arguments = {"/bin/sleep", "600"};
    // "PATH=x" is a name holding '=', and "a=b" a value holding one.
    agent.environment = {{"PATH=x", "y"}, {"PLAIN", "a=b"}};
    ASSERT_EQ(sandbox.bootstrap(agent).status, 0);
    auto pid = sandbox.pidOf(agent.label);
    ASSERT_TRUE(pid);
    Call print = sandbox.launchctl({"print", sandbox.service(agent.label)});
    EXPECT_TRUE(contains(print.out, "\tenvironment = {\n\t\tPATH=x => y\n\t\tPLAIN => a=b\n\t}\n")) << print.out;
    std::string environment = readText("/proc/" + std::to_string(*pid) + "/environ");
    // /proc environ separates entries with NUL; turning them into newlines and adding one in front
    // lets every entry be matched whole, the first included, as in "\nPLAIN=a=b\n".
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    environment = "\n" + environment;
    EXPECT_TRUE(contains(environment, "\nPLAIN=a=b\n")) << environment;
    // PATH keeps the value listed here, so the "PATH=x" name reached neither PATH nor any other
    // entry.
    EXPECT_TRUE(contains(environment, "\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n")) << environment;
    EXPECT_FALSE(contains(environment, "x=y")) << environment;
}
