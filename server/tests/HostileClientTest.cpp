// Clients that break the rules or hold on: each gets a prompt, bounded answer, and nobody else
// waits on them.

#include "ServerHarness.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace astrelo::test;
namespace fs = std::filesystem;

namespace {

std::string chunkedBody(size_t chunks, size_t chunkBytes) {
    std::string chunk(chunkBytes, 'x');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunkBytes);
    std::string body;
    for (size_t i = 0; i < chunks; ++i)
        body += size + chunk + "\r\n";
    return body + "0\r\n\r\n";
}

struct HostileCase {
    const char* name;
    std::string request;
    const char* statusLine;
};

class HostileRequest : public ::testing::TestWithParam<HostileCase> {};

// Answered at once with an error, the connection closed after it (nothing more on it is read
// as a request), and the server goes on serving everyone else.
TEST_P(HostileRequest, GetsAnErrorAtOnceAndTheConnectionIsClosed) {
    const auto& c = GetParam();
    ServerHarness server;
    ASSERT_TRUE(server.start());
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.connected());
    conn.send(c.request); // the server may stop reading once it has seen enough
    bool closed = false;
    auto answer = conn.receiveUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only:\n" << answer.substr(0, 600);
    EXPECT_TRUE(closed);
    auto res = server.get("/api/v1/meta/update");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRequest,
    ::testing::Values(
        HostileCase{"ChunkedBodyOverTheCap",
                    "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunkedBody(8, 1024 * 1024),
                    "HTTP/1.1 413"},
        HostileCase{"NegativeContentLength",
                    "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
                    "HTTP/1.1 400"},
        HostileCase{
            "ContentLengthOf2To64",
            "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n",
            "HTTP/1.1 400"},
        HostileCase{"GarbageThenAValidRequest",
                    "NOT HTTP AT ALL\r\n\r\nGET /api/v1/meta/update HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 400"},
        HostileCase{"NulInThePath", "GET /app.js%00.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WebFiles, AreServedOnlyFromInsideTheWebAppFolder) {
    ServerHarness server;
    auto dist = server.appDir / "dist";
    writeFile(server.root / "outside" / "secret.txt", "not for the web\n");
    fs::create_directory_symlink(server.root / "outside", dist / "outside");
    fs::create_symlink(server.root / "outside" / "secret.txt", dist / "leak.txt");
    fs::create_directory_symlink("/etc", dist / "etc");
    fs::create_symlink(dist / "app.js", dist / "alias.js");
    ASSERT_TRUE(server.start());

    for (const char* path : {"/outside/secret.txt", "/leak.txt", "/etc/passwd"}) {
        auto res = server.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body.find("not for the web"), std::string::npos) << path;
        EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
    }
    auto inside = server.get("/alias.js");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->status, 200) << "a link that stays inside the folder is served";
    EXPECT_EQ(inside->body, "console.log('app');\n");
}

// 256 descriptors is what a macOS launch agent gets unless it asks for more.
TEST(SlowClients, DoNotLockOutAnUpdatePoll) {
    constexpr int slowClients = 300;
    raiseOpenFileLimit(slowClients + 200);
    ServerHarness server;
    server.openFileLimit = 256;
    ASSERT_TRUE(server.start());

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < slowClients; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port));
        ASSERT_TRUE(slow.back()->connected()) << i;
        slow.back()->send(i % 2 ? "GET / HTTP/1.1\r\nHost: x\r\n" : "G"); // never finished
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto cli = server.client();
    cli.set_connection_timeout(std::chrono::seconds(1));
    cli.set_read_timeout(std::chrono::seconds(1));
    auto res = cli.Get("/api/v1/meta/update");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(server.running());
}

} // namespace
