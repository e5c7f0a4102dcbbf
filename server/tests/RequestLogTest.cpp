// What clients can make the server write to its logs: bounded however many requests they send
// and however long their paths.

#include "ServerHarness.h"

#include <gtest/gtest.h>
#include <regex>

using namespace astrelo::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A thousand requests for an unknown 8000-character path, each of which fails with 404, must add
// less than 32 KiB to the log file and to the console.
TEST(RequestLog, AFloodOfFailedRequestsAddsAFewShortLinesAndACountOfTheRest) {
    constexpr int requests = 1000;
    ServerHarness server;
    server.env["NODE_ENV"] = "production";
    ASSERT_TRUE(server.start());
    auto logFile = server.work / "logs" / "server.log";
    // Only what the flood adds is measured, so the start lines already written do not count.
    auto fileBefore = fs::file_size(logFile);
    auto consoleBefore = server.stdoutText().size();

    const std::string longPath = "/api/v1/" + std::string(8000, 'x');
    auto cli = server.client();
    for (int i = 0; i < requests; ++i) {
        auto res = cli.Get(longPath);
        ASSERT_TRUE(res) << i;
        ASSERT_EQ(res->status, 404);
    }
    ASSERT_EQ(server.stop(), 0);

    auto added = readFile(logFile).substr(fileBefore);
    EXPECT_LT(added.size(), 32u * 1024) << "each failed request was logged whole";
    EXPECT_LT(server.stdoutText().size() - consoleBefore, 32u * 1024);
    int failureLines = 0;
    std::smatch held;
    long heldBack = 0;
    for (const auto& line : linesOf(added)) {
        // A line that quoted the whole 8000-character path would break this bound.
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 300);
        auto event = json::parse(line);
        auto msg = event["msg"].get<std::string>();
        if (msg.rfind("[http] GET /api/v1/", 0) == 0)
            ++failureLines;
        // A summary line counts the failures it held back; these counts are summed over all such
        // lines.
        if (std::regex_search(msg, held, std::regex(R"((\d+) more like this)")))
            heldBack += std::stol(held[1]);
    }
    EXPECT_GT(failureLines, 0);
    // For example, 20 written lines and summaries counting 980 together make 1000, so no failure
    // vanishes without trace.
    EXPECT_EQ(failureLines + heldBack, requests) << "every failure is either written or counted";
}

} // namespace
