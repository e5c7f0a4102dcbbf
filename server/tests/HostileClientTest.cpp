// Clients that break the rules or hold on: each gets a prompt, bounded answer, and nobody else
// waits on them.

#include "ServerHarness.h"

#include <gtest/gtest.h>
#include <memory>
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

const std::string appendedRequest = "GET /api/v1/meta/update HTTP/1.1\r\nHost: x\r\n\r\n";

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
    EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer.substr(0, 300);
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
        HostileCase{"NulInThePath", "GET /app.js%00.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        // A body in a coding the server cannot read has no known end: what follows it must not
        // be taken for the next request (behind a proxy, another client's).
        HostileCase{"UnknownCodingBesideALength",
                    "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
                    "Content-Length: 0\r\n\r\n" + appendedRequest,
                    "HTTP/1.1 501"},
        HostileCase{"ChunkedNotLast",
                    "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
                        appendedRequest,
                    "HTTP/1.1 501"},
        HostileCase{"MisspeltChunked",
                    "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" +
                        appendedRequest,
                    "HTTP/1.1 501"},
        HostileCase{"CodingInASecondField",
                    "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + appendedRequest,
                    "HTTP/1.1 501"}),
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

// A client that sent "Expect: 100-continue" waits for the interim answer before its body; an
// HTTP/1.0 client does not know it and takes it for the answer (RFC 9110, 10.1.1).
class ExpectContinue : public ::testing::TestWithParam<const char*> {};

TEST_P(ExpectContinue, IsAnsweredOnlyForHttp11) {
    const std::string version = GetParam();
    ServerHarness server;
    ASSERT_TRUE(server.start());
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("POST /api/v1/anything HTTP/" + version +
                          "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\nhalf"));
    conn.shutdownSend(); // the body never comes whole: the server's first answer is all we get
    bool closed = false;
    auto answer = conn.receiveUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("100 Continue") != std::string::npos, version == "1.1") << answer;
}

INSTANTIATE_TEST_SUITE_P(Versions, ExpectContinue, ::testing::Values("1.0", "1.1"),
                         [](const auto& test) { return std::string(test.param) == "1.0" ? "Http10" : "Http11"; });

// Many clients that take a connection and hold it: sending slowly, never reading what they
// asked for, or sending a body that never ends. Under 256 descriptors, what a macOS launch
// agent gets unless it asks for more.
struct HeavyCase {
    const char* name;
    int clients;
    std::string request;  // each client's, never completed or never read
    size_t fileBytes = 0; // of dist/big.bin
};

class HeavyClients : public ::testing::TestWithParam<HeavyCase> {};

TEST_P(HeavyClients, NeitherLockOutTheUpdatePollNorHoldMemoryNorBreakTheCap) {
    const auto& c = GetParam();
    constexpr rlim_t descriptors = 256;
    constexpr size_t connectionCap = descriptors - 64;
    raiseOpenFileLimit(static_cast<rlim_t>(c.clients) + 200);
    ServerHarness server;
    server.openFileLimit = descriptors;
    if (c.fileBytes > 0) {
        writeFile(server.appDir / "dist" / "big.bin", "");
        fs::resize_file(server.appDir / "dist" / "big.bin", c.fileBytes);
    }
    ASSERT_TRUE(server.start());
    auto before = memoryKiB(server.pid(), "VmRSS");
    ASSERT_TRUE(before);

    std::vector<std::unique_ptr<RawConnection>> heavy;
    for (int i = 0; i < c.clients; ++i) {
        heavy.push_back(std::make_unique<RawConnection>(server.port));
        ASSERT_TRUE(heavy.back()->connected()) << i;
        heavy.back()->stopReading();
        heavy.back()->send(c.request);
    }
    // Until the server has taken in what they sent, or turned them away.
    eventually([&] { return unreadBytes(server.port) == 0; }, std::chrono::seconds(20));

    auto cli = server.client();
    cli.set_connection_timeout(std::chrono::seconds(1));
    cli.set_read_timeout(std::chrono::seconds(1));
    auto res = cli.Get("/api/v1/meta/update");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_LE(openSockets(server.pid()), connectionCap + 2) << "the listener, the poll and the cap";
    auto peak = memoryKiB(server.pid(), "VmHWM");
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak - *before, 48 * 1024) << "KiB held for " << c.clients << " clients";
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeavyClients,
    ::testing::Values(HeavyCase{"HeadsNeverFinished", 300, "GET / HTTP/1.1\r\nHost: x\r\n"},
                      HeavyCase{"DownloadsNeverRead", 300, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 1 << 20},
                      HeavyCase{"LargeDownloadsNeverRead", 12, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
                                40 << 20},
                      HeavyCase{"BodiesNeverFinished", 40,
                                "POST /api/v1/anything HTTP/1.1\r\nHost: x\r\nContent-Length: 5242879\r\n\r\n" +
                                    std::string(4 << 20, 'x')}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
