// KeepAlive: true keeps the program running whatever ends it, Crashed brings it back only after a
// crash signal; neither before the throttle.
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace launchd::test;
using namespace std::chrono_literals;

namespace {

int runsOf(Sandbox& sandbox, const std::string& label) {
    Call print = sandbox.launchctl({"print", sandbox.service(label)});
    std::smatch match;
    // Takes the runs count from print's tab-indented line, or -1 when the line is missing.
    return std::regex_search(print.out, match, std::regex("\truns = (\\d+)\n")) ? std::stoi(match[1]) : -1;
}

} // namespace

TEST(KeepAlive, RestartsAfterTheThrottleWhatTheKeyAsksFor) {
    Sandbox sandbox;
    enum class Key { none, crashed, always };
    struct Case {
        std::string label, script;
        Key keepAlive;
        bool restarted;
        // The raw wait status: exit 1 reads 256 (1 << 8), while a signal death reads the signal
        // number, such as 11 for SIGSEGV.
        int lastExitStatus;
        bool runAtLoad = true;
    } cases[] = {
        {"crash.segv", "kill -SEGV $$", Key::crashed, true, 11},
        {"crash.abort", "kill -ABRT $$", Key::crashed, true, 6},
        {"exit.zero", "exit 0", Key::crashed, false, 0},
        {"exit.one", "exit 1", Key::crashed, false, 256},
        {"killed", "kill -KILL $$", Key::crashed, false, 9},
        {"terminated", "kill -TERM $$", Key::crashed, false, 15},
        {"crash.without.keepalive", "kill -SEGV $$", Key::none, false, 11},
        {"always.exit.zero", "exit 0", Key::always, true, 0},
        {"always.exit.one", "exit 1", Key::always, true, 256},
        {"always.terminated", "kill -TERM $$", Key::always, true, 15},
        {"always.without.runatload", "exit 0", Key::always, true, 0, false},
    };
    // Taken before any bootstrap, so every first start comes after it and a restart before 10 s
    // would show as a shorter gap.
    auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        Agent agent;
        agent.label = c.label;
        agent.arguments = {"/bin/sh", "-c", c.script};
        // Crashed only restarts after a crash signal, so SIGKILL and SIGTERM in the "killed" and
        // "terminated" cases leave those jobs stopped.
        agent.keepAliveCrashed = c.keepAlive == Key::crashed;
        if (c.keepAlive == Key::always)
            agent.keepAlive = true;
        agent.runAtLoad = c.runAtLoad;
        ASSERT_EQ(sandbox.bootstrap(agent).status, 0) << c.label;
    }
    // Each program ends at once; those kept alive come back 10 s after their first start.
    for (const auto& c : cases) {
        if (!c.restarted)
            continue;
        // Two runs mean the job came back; 20 s leaves room past the 10 s throttle.
        EXPECT_TRUE(waitUntil([&] { return runsOf(sandbox, c.label) >= 2; }, 20s)) << c.label;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 10s)
            << c.label << " came back inside the throttle";
    }
    // By now the throttle has passed, and this further pause gives any unwanted restart time to
    // show as a second run.
    std::this_thread::sleep_for(1500ms);
    for (const auto& c : cases) {
        if (!c.restarted) {
            EXPECT_EQ(runsOf(sandbox, c.label), 1) << c.label;
        }
        EXPECT_EQ(sandbox.lastExitStatus(c.label), c.lastExitStatus) << c.label;
    }
    Call print = sandbox.launchctl({"print", sandbox.service("crash.segv")});
    // print names the last terminating signal by its description and number.
    EXPECT_NE(print.out.find("\tlast terminating signal = Segmentation fault: 11\n"), std::string::npos)
        << print.out;
}
