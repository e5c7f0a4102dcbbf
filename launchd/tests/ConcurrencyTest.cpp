// Parallel launchctl calls on one job: the state stays whole and the job loads once.
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <thread>

using namespace launchd::test;
using namespace std::chrono_literals;

// Eight callers race to bootstrap the same plist and then list its label; exactly one bootstrap
// may succeed, the rest must fail with status 5.
TEST(Concurrency, ParallelBootstrapsLoadTheJobOnce) {
    Sandbox sandbox;
    std::string starts = sandbox.root() + "/starts";
    Agent agent;
    agent.arguments = {"/bin/sh", "-c", "echo started >> \"$STARTS\"; exec sleep 600"};
    agent.environment = {{"STARTS", starts}};
    std::string plist = sandbox.writeAgent(agent);

    constexpr int kCallers = 8;
    std::vector<Call> runs(kCallers);
    std::vector<Call> lists(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] {
            runs[i] = sandbox.launchctl({"bootstrap", sandbox.domain(), plist});
            lists[i] = sandbox.launchctl({"list", agent.label});
        });
    for (auto& thread : threads)
        thread.join();

    int loaded = 0;
    for (const auto& run : runs) {
        if (run.status == 0) {
            ++loaded;
        } else {
            EXPECT_EQ(run.status, 5);
            EXPECT_EQ(run.err.rfind("Bootstrap failed: 5: Input/output error\n", 0), 0u) << run.err;
        }
    }
    EXPECT_EQ(loaded, 1);
    for (const auto& list : lists)
        EXPECT_EQ(list.status, 0) << "every caller sees the job once its bootstrap returned: " << list.err;
    ASSERT_TRUE(sandbox.pidOf(agent.label));
    ASSERT_TRUE(waitUntil([&] { return !readText(starts).empty(); }, 10s));
    // The pause gives a second start time to append its line, so a single line shows the program
    // was started once.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readText(starts), "started\n");
}
