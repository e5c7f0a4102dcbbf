// The web app's files: served whole however large, refused with an error (and a log line) when
// present but unservable, and a folder named without its slash redirected to it.

#include "ServerHarness.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace astrelo::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* indexMarker = "index page"; // in the harness's index.html

// A sparse file of `size` bytes ending in `tail`.
void writeLargeFile(const fs::path& path, std::uintmax_t size, const std::string& tail) {
    writeFile(path, "");
    fs::resize_file(path, size - tail.size());
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

struct UnservableCase {
    const char* name;
    std::function<void(ServerHarness&)> prepare; // leaves something at /thing in dist
    int status;
    bool needsOrdinaryUser = false; // root reads whatever the mode says
};

class UnservableFile : public ::testing::TestWithParam<UnservableCase> {};

// In production any path that names no file loads the web app; one that names a file the
// server cannot serve must not look like a page that loaded.
TEST_P(UnservableFile, GetsAnErrorStatusAndALogLineNotTheWebApp) {
    const auto& c = GetParam();
    if (c.needsOrdinaryUser && ::geteuid() == 0)
        GTEST_SKIP() << "root reads a file whatever its mode; run as an ordinary user";
    ServerHarness server;
    server.env["NODE_ENV"] = "production";
    c.prepare(server);
    ASSERT_TRUE(server.start());
    for (const char* method : {"GET", "HEAD"}) {
        auto cli = server.client();
        auto res = std::string(method) == "GET" ? cli.Get("/thing") : cli.Head("/thing");
        ASSERT_TRUE(res) << method;
        EXPECT_EQ(res->status, c.status) << method;
        EXPECT_EQ(res->body.find(indexMarker), std::string::npos) << method;
    }
    ASSERT_EQ(server.stop(), 0);
    auto log = readFile(server.work / "logs" / "server.log");
    EXPECT_NE(log.find("[web] Cannot serve /thing"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnservableFile,
    ::testing::Values(
        UnservableCase{"Pipe",
                       [](ServerHarness& s) { ASSERT_EQ(::mkfifo((s.appDir / "dist" / "thing").c_str(), 0644), 0); },
                       403},
        UnservableCase{"LinkLeadingOutTheFolder",
                       [](ServerHarness& s) {
                           writeFile(s.root / "secret.txt", "not for the web\n");
                           fs::create_symlink(s.root / "secret.txt", s.appDir / "dist" / "thing");
                       },
                       404},
        UnservableCase{"Unreadable",
                       [](ServerHarness& s) {
                           writeFile(s.appDir / "dist" / "thing", "private\n");
                           fs::permissions(s.appDir / "dist" / "thing", fs::perms::none);
                       },
                       403, true}),
    [](const auto& test) { return std::string(test.param.name); });

// Past the size the server once held in memory for an answer.
TEST(LargeWebFile, IsServedWholeAndHeadGivesItsLength) {
    constexpr std::uintmax_t size = (std::uintmax_t(65) << 20) + 3;
    ServerHarness server;
    server.env["NODE_ENV"] = "production";
    writeLargeFile(server.appDir / "dist" / "big.bin", size, "the end");
    ASSERT_TRUE(server.start());
    auto cli = server.client();
    auto head = cli.Head("/big.bin");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
    EXPECT_TRUE(head->body.empty());
    auto get = cli.Get("/big.bin");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Content-Type"), "application/octet-stream");
    ASSERT_EQ(get->body.size(), size);
    EXPECT_EQ(get->body.substr(size - 7), "the end");
}

// The answer's head has gone out with the length the file had; when the file then ends early
// the client must see the answer cut short, and the log must say so.
TEST(LargeWebFile, ThatShrinksWhileSentIsCutShortAndLogged) {
    constexpr std::uintmax_t size = std::uintmax_t(64) << 20;
    ServerHarness server;
    auto file = server.appDir / "dist" / "big.bin";
    writeLargeFile(file, size, "the end");
    ASSERT_TRUE(server.start());
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(conn.receiveUntil("\r\n\r\n", std::chrono::seconds(5), &head));
    fs::resize_file(file, 1 << 20);
    bool closed = false;
    auto rest = conn.receiveUntilClosed(std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(head.size() + rest.size(), size) << "the whole length arrived";
    ASSERT_EQ(server.stop(), 0);
    auto log = readFile(server.work / "logs" / "server.log");
    EXPECT_NE(log.find("/big.bin was cut short"), std::string::npos) << log;
}

struct FolderCase {
    const char* name;
    const char* path;
    int status;
    const char* location; // for a redirect
};

class WebFolder : public ::testing::TestWithParam<FolderCase> {};

// Relative links in a folder's index.html work only when the address ends with the slash.
TEST_P(WebFolder, NamedWithoutItsSlashIsRedirectedToIt) {
    const auto& c = GetParam();
    ServerHarness server;
    server.env["NODE_ENV"] = "production";
    writeFile(server.appDir / "dist" / "docs" / "index.html", "docs page\n");
    writeFile(server.appDir / "dist" / "a b" / "index.html", "spaced page\n");
    ASSERT_TRUE(server.start());
    // As sent: an HTTP client library may decode the location it follows.
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto answer = conn.receiveUntilClosed(std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer;
    if (c.status == 301)
        EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << answer;
    else
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "docs page\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, WebFolder,
                         ::testing::Values(FolderCase{"Bare", "/docs", 301, "/docs/"},
                                           FolderCase{"QueryKept", "/docs?tab=2&q=%41", 301, "/docs/?tab=2&q=%41"},
                                           FolderCase{"LeadingSlashesNeverLeaveTheHost", "//docs", 301, "/docs/"},
                                           FolderCase{"Escaped", "/a%20b", 301, "/a%20b/"},
                                           FolderCase{"WithSlash", "/docs/", 200, ""},
                                           FolderCase{"IndexByName", "/docs/index.html", 200, ""}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
