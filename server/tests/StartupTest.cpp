// What the server does before it serves: folders, log files, console output, the port, and
// the apply request left by an earlier build.

#include "ServerHarness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace astrelo::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Folder values are relative to the harness root; "" leaves the variable unset.
struct FolderCase {
    // Names the case in the test output.
    const char* name;
    const char* dataDirEnv;
    const char* logsDirEnv;
    // Where the database must end up, relative to the harness root.
    const char* expectDb;
    // Where server.log must end up; with only DATA_DIR set, it lies in a logs folder inside it.
    const char* expectLog;
};

class Folders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(Folders, ResolveFromTheEnvironment) {
    const auto& c = GetParam();
    ServerHarness server;
    // A value starting with "ABS/" becomes an absolute path under the harness root; any other is
    // passed as written, so "store" is resolved by the server and lands under work.
    auto value = [&](const char* v) {
        std::string s = v;
        return s.rfind("ABS/", 0) == 0 ? (server.root / s.substr(4)).string() : s;
    };
    // The empty string leaves the variable unset, so the server's default is tested.
    if (*c.dataDirEnv)
        server.env["DATA_DIR"] = value(c.dataDirEnv);
    if (*c.logsDirEnv)
        server.env["LOGS_DIR"] = value(c.logsDirEnv);
    ASSERT_TRUE(server.start()) << server.stdoutText() << server.stderrText();
    EXPECT_TRUE(fs::is_regular_file(server.root / c.expectDb)) << c.expectDb;
    EXPECT_TRUE(fs::is_regular_file(server.root / c.expectLog)) << c.expectLog;
}

// "MissingNestedDataDir" also requires the server to create a/b/c, which does not exist before the
// start.
INSTANTIATE_TEST_SUITE_P(
    Cases, Folders,
    ::testing::Values(
        FolderCase{"Defaults", "", "", "work/data/astrelo.db", "work/logs/server.log"},
        FolderCase{"RelativeDataDir", "store", "", "work/store/astrelo.db", "work/store/logs/server.log"},
        FolderCase{"MissingNestedDataDir", "ABS/a/b/c", "", "a/b/c/astrelo.db", "a/b/c/logs/server.log"},
        FolderCase{"LogsDirOnly", "", "ABS/journal", "work/data/astrelo.db", "journal/server.log"},
        FolderCase{"Both", "ABS/d", "ABS/l", "d/astrelo.db", "l/server.log"}),
    [](const auto& test) { return std::string(test.param.name); });

// server.log as the last run left it, beside an older server.log.old.
struct ServerLogCase {
    const char* name;
    // Signed offset from the 10 MiB limit: -100 starts 100 bytes short of it, 1 starts one byte
    // past it.
    std::intmax_t sizeFromLimit;
    // Whether server.log must have been moved to server.log.old by the time the server stops.
    bool moved;
};

class ServerLogSize : public ::testing::TestWithParam<ServerLogCase> {};

TEST_P(ServerLogSize, IsMovedAsideOncePastTheLimitAtStartOrWhileRunning) {
    // 10 × 1024 × 1024 bytes.
    constexpr std::uintmax_t limit = 10'485'760;
    // PassesTheLimitWhileRunning gives 10485660 bytes, so the start and request lines push the
    // file past 10485760 while the server runs.
    const auto size = static_cast<std::uintmax_t>(std::intmax_t(limit) + GetParam().sizeFromLimit);
    ServerHarness server;
    auto streams = server.home / "Library" / "Logs" / "Astrelo";
    // The stream logs of an earlier run must be emptied at start, whatever the size of server.log.
    writeFile(streams / "stdout.log", "last run's output\n");
    writeFile(streams / "stderr.log", "last run's errors\n");
    auto logs = server.work / "logs";
    writeFile(logs / "server.log.old", "older lines\n");
    writeFile(logs / "server.log", "");
    // resize_file grows the empty file to the wanted size without writing a byte of it.
    fs::resize_file(logs / "server.log", size);

    ASSERT_TRUE(server.start());
    // The 404 adds a request line, so the file grows after start as well.
    ASSERT_EQ(server.get("/api/v1/missing")->status, 404); // one more line
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(fs::file_size(streams / "stdout.log"), 0u);
    EXPECT_EQ(fs::file_size(streams / "stderr.log"), 0u);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(logs))
        files.insert(entry.path().filename().string());
    // Moving aside replaces server.log.old rather than adding a numbered file.
    EXPECT_EQ(files, (std::set<std::string>{"server.log", "server.log.old"})) << "one older file, no more";
    if (GetParam().moved) {
        // The moved file holds at least the starting bytes and at most 16 KiB past the limit, so
        // the move happened soon after the limit was passed.
        EXPECT_GE(fs::file_size(logs / "server.log.old"), size);
        EXPECT_LE(fs::file_size(logs / "server.log.old"), limit + 16 * 1024) << "moved as it passed the limit";
        EXPECT_LT(fs::file_size(logs / "server.log"), 100'000u);
    } else {
        // Below the limit the older file is untouched and server.log keeps growing.
        EXPECT_EQ(readFile(logs / "server.log.old"), "older lines\n");
        EXPECT_GT(fs::file_size(logs / "server.log"), size) << "appended to";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerLogSize,
                         ::testing::Values(ServerLogCase{"WellBelowTheLimit", -64 * 1024, false},
                                           ServerLogCase{"PastTheLimitAtStart", 1, true},
                                           ServerLogCase{"PassesTheLimitWhileRunning", -100, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A fresh start must leave no stdout.log under the home's Library/Logs folder.
TEST(LogFiles, NoStreamLogsAreCreated) {
    ServerHarness server;
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(fs::exists(server.home / "Library" / "Logs" / "Astrelo" / "stdout.log"));
}

// The first server keeps the port, so the second must fail before touching any file the first one
// uses.
TEST(LogFiles, ASecondStartOnATakenPortLeavesTheLogsOfTheFirst) {
    ServerHarness first;
    ASSERT_TRUE(first.start());
    auto streams = first.home / "Library" / "Logs" / "Astrelo";
    writeFile(streams / "stdout.log", "the running server's output\n");
    writeFile(streams / "stderr.log", "the running server's errors\n");
    auto serverLog = first.work / "logs" / "server.log";
    auto before = readFile(serverLog);

    ServerHarness second;
    second.port = first.port;
    // The same home and folders, so any emptying or banner of the second start would show in the
    // first one's files.
    second.env["HOME"] = first.home.string();
    second.env["DATA_DIR"] = (first.work / "data").string();
    second.env["LOGS_DIR"] = (first.work / "logs").string();
    // launch, unlike start, does not wait for the server to serve, since this one is meant to
    // fail.
    second.launch();
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.stderrText().find("already in use"), std::string::npos) << second.stderrText();
    // Each stream log must still begin with the running server's text.
    EXPECT_EQ(readFile(streams / "stdout.log").rfind("the running server's output\n", 0), 0u);
    EXPECT_EQ(readFile(streams / "stderr.log").rfind("the running server's errors\n", 0), 0u);
    EXPECT_EQ(readFile(serverLog), before) << "no banner or fatal line of the second start";
}

// No log is written through a link: it may lead to another user's file or to a place a client
// could fill. The server starts all the same, server.log then on the console only.
TEST(LogFiles, LogsThatAreLinksAreNotFollowed) {
    // A symlinked stdout.log and a symlinked server.log both point at a file outside the log
    // folders.
    ServerHarness server;
    auto streams = server.home / "Library" / "Logs" / "Astrelo";
    writeFile(server.root / "elsewhere.txt", "somebody else's file\n");
    fs::create_directories(streams);
    fs::create_symlink(server.root / "elsewhere.txt", streams / "stdout.log");
    // The regular stderr.log must still be emptied, as the size check below requires.
    writeFile(streams / "stderr.log", "last run's errors\n");
    fs::create_directories(server.work / "logs");
    fs::create_symlink(server.root / "elsewhere.txt", server.work / "logs" / "server.log");
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.get("/api/v1/missing")->status, 404);
    EXPECT_EQ(server.stop(), 0);
    // The linked-to file must be unchanged after start, a request and stop.
    EXPECT_EQ(readFile(server.root / "elsewhere.txt"), "somebody else's file\n");
    EXPECT_EQ(fs::file_size(streams / "stderr.log"), 0u);
    // The failure to open server.log is reported on the console, where logging goes on.
    EXPECT_NE(server.stdoutText().find("Cannot write server.log"), std::string::npos) << server.stdoutText();
}

// Parses with exceptions off, so a line that is not JSON yields a discarded value, fails the
// object check and is named in the message.
void expectJsonEvent(const std::string& line) {
    auto event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    EXPECT_TRUE(event["level"].is_number_integer()) << line;
    // UTC time with milliseconds, such as 2020-01-02T03:04:05.678Z.
    EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    // The message opens with a lowercase tag in brackets, such as "[http] ".
    EXPECT_TRUE(std::regex_search(event["msg"].get<std::string>(), std::regex(R"(^\[[a-z]+\] )"))) << line;
}

// Each mode gets its own server, so the console of one run never mixes with the other.
TEST(ConsoleFormat, ProductionWritesJsonLinesOtherwiseColouredText) {
    for (bool production : {true, false}) {
        ServerHarness server;
        if (production)
            server.env["NODE_ENV"] = "production";
        ASSERT_TRUE(server.start());
        // The 404 writes a line while a request is handled, and in production that line must carry
        // a requestId field.
        ASSERT_EQ(server.get("/api/v1/missing")->status, 404); // logs a line inside a request
        ASSERT_EQ(server.stop(), 0);

        auto console = linesOf(server.stdoutText());
        // At least three lines, such as the start, the request and the stop.
        ASSERT_GE(console.size(), 3u);
        if (production) {
            for (const auto& line : console)
                expectJsonEvent(line);
            EXPECT_NE(server.stdoutText().find("\"requestId\""), std::string::npos);
        } else {
            // The first console line must hold an ANSI escape sequence, which starts with ESC and
            // "[".
            EXPECT_NE(console[0].find("\x1b["), std::string::npos) << console[0];
            EXPECT_NE(console[0].find("INFO"), std::string::npos) << console[0];
            EXPECT_NE(server.stdoutText().find("[server] Stopped."), std::string::npos);
            // In development no console line may parse as JSON.
            for (const auto& line : console)
                EXPECT_FALSE(json::accept(line)) << line;
        }
        // The file is JSON lines either way, opened by a start line.
        auto file = linesOf(readFile(server.work / "logs" / "server.log"));
        ASSERT_GE(file.size(), 3u);
        for (const auto& line : file)
            expectJsonEvent(line);
        // The file opens with a start line in both modes.
        EXPECT_NE(file[0].find("start"), std::string::npos) << file[0];
    }
}

TEST(Port, ValuesThatAreNotAPortEndTheProgramWithAMessage) {
    // Each is refused: zero, above 65535, overflowing, text, a trailing letter, a sign, a leading
    // space, a fraction.
    for (const char* port : {"0", "65536", "99999999999", "http", "80a", "-1", "+80", " 80", "8.5"}) {
        ServerHarness server;
        server.env["PORT"] = port;
        server.launch();
        EXPECT_EQ(server.waitForExit(), 1) << port;
        // The message must name the PORT variable.
        EXPECT_NE(server.stderrText().find("PORT"), std::string::npos) << port << ": " << server.stderrText();
    }
}

TEST(Port, LeadingZerosAreStillDecimal) {
    ServerHarness server;
    // "000" plus the port must give the same port, not a value read in another base.
    server.env["PORT"] = "000" + std::to_string(server.port);
    EXPECT_TRUE(server.start()) << server.stderrText();
}

TEST(LogLevel, HidesEventsBelowItsThreshold) {
    ServerHarness server;
    server.env["NODE_ENV"] = "production";
    // With the threshold at warn, the "listening on" line must not reach the console, while an
    // event with level 40 still does.
    server.env["LOG_LEVEL"] = "warn";
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.get("/api/v1/missing")->status, 404);
    ASSERT_EQ(server.stop(), 0); // the request's line is written after its answer
    auto console = server.stdoutText();
    EXPECT_EQ(console.find("listening on"), std::string::npos) << console;
    EXPECT_NE(console.find("\"level\":40"), std::string::npos) << console;
}

// The second server must exit with status 1 and "already in use", and the first must still answer.
TEST(Port, APortInUseEndsTheSecondServerAndLeavesTheFirst) {
    ServerHarness first;
    ASSERT_TRUE(first.start());
    ServerHarness second;
    second.port = first.port;
    second.launch();
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.stderrText().find("already in use"), std::string::npos) << second.stderrText();
    ASSERT_TRUE(first.get("/api/v1/meta/update"));
    EXPECT_EQ(first.get("/api/v1/meta/update")->status, 200);
}

// A plain IPv4 socket on all addresses holds the port, so the server's bind meets it too.
TEST(Port, APortHeldByAnotherProgramOnIPv4IsInUseToo) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ServerHarness server;
    // Uses the port the harness picked for the server, so both aim at the same one.
    addr.sin_port = htons(static_cast<uint16_t>(server.port));
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    server.launch();
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_NE(server.stderrText().find("already in use"), std::string::npos) << server.stderrText();
    ::close(sock);
}

// The running build is version 1.2.0, build 7, unless the case's package says otherwise. The
// request and the package are padded with spaces to the given size, as JSON allows.
struct ApplyCase {
    // Names the case in the test output.
    const char* name;
    // The apply.json text, padded to requestBytes before it is written.
    const char* request;
    // Whether the server must delete the request at start, because this build has reached it.
    bool deleted;
    // Written as the app's package.json when set; otherwise the harness default, version 1.2.0
    // build 7, stays.
    const char* package = nullptr;
    // Zero leaves the text as it is, since paddedTo never shortens.
    size_t requestBytes = 0;
    size_t packageBytes = 0;
};

// Never shortens; "{}" padded to 5 bytes becomes "{}" and three spaces.
std::string paddedTo(const std::string& text, size_t bytes) {
    return text.size() >= bytes ? text : text + std::string(bytes - text.size(), ' ');
}

class ApplyRequestAtStart : public ::testing::TestWithParam<ApplyCase> {};

// A deleted request must no longer show as applyRequested; a kept one must show and be left byte
// for byte.
TEST_P(ApplyRequestAtStart, IsDeletedOnlyOnceThisBuildHasReachedIt) {
    const auto& c = GetParam();
    ServerHarness server;
    if (c.package)
        writeFile(server.appDir / "package.json", paddedTo(c.package, c.packageBytes));
    auto request = server.work / "data" / "updates" / "apply.json";
    const auto requestText = paddedTo(c.request, c.requestBytes);
    writeFile(request, requestText);
    ASSERT_TRUE(server.start()) << server.stdoutText();
    // Deleted exactly when the case says the build has been reached.
    EXPECT_EQ(!fs::exists(request), c.deleted);
    auto data = json::parse(server.get("/api/v1/meta/update")->body)["data"];
    EXPECT_EQ(data["applyRequested"], !c.deleted);
    if (!c.deleted) {
        EXPECT_EQ(readFile(request), requestText) << "kept as it was";
    }
}

// A numeric build decides when both builds are known (8 beats 7 over an older version); otherwise
// the version decides, numerically, so 1.10.0 beats 1.2.0, and a pre-release of 1.2.0 counts as
// reached; anything broken, unknown or oversized is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyRequestAtStart,
    ::testing::Values(ApplyCase{"SameBuild", R"({"version":"1.2.0","build":7})", true},
                      ApplyCase{"OlderBuild", R"({"build":6})", true},
                      ApplyCase{"NewerBuildWinsOverOlderVersion", R"({"version":"1.0.0","build":8})", false},
                      ApplyCase{"OlderBuildWinsOverNewerVersion", R"({"version":"2.0.0","build":3})", true},
                      ApplyCase{"OlderVersion", R"({"version":"1.1.9"})", true},
                      ApplyCase{"NewerPatch", R"({"version":"1.2.1"})", false},
                      ApplyCase{"NumericNotTextOrder", R"({"version":"1.10.0"})", false},
                      ApplyCase{"PreReleaseOfThisVersion", R"({"version":"1.2.0-beta.3"})", true},
                      ApplyCase{"TextBuildFallsBackToVersion", R"({"build":"3","version":"1.3.0"})", false},
                      ApplyCase{"OurBuildNumberMissing", R"({"build":99,"version":"1.2.0"})", true,
                                R"({"name":"astrelo","version":"1.2.0"})"},
                      ApplyCase{"RunningPreRelease", R"({"version":"1.2.0"})", false,
                                R"({"name":"astrelo","version":"1.2.0-rc.1"})"},
                      ApplyCase{"NotJson", "{\"version\":", false},
                      ApplyCase{"NotAnObject", R"(["1.2.0"])", false},
                      ApplyCase{"NeitherBuildNorVersion", R"({"platform":"darwin"})", false},
                      ApplyCase{"VersionNotAVersion", R"({"version":"latest"})", false},
                      ApplyCase{"Empty", "", false},
                      // Files far larger than what they describe are not read at all.
                      ApplyCase{"RequestTooLarge", R"({"version":"1.2.0","build":7})", false, nullptr, 100 * 1024},
                      ApplyCase{"PackageTooLarge", R"({"version":"1.2.0","build":7})", false,
                                R"({"name":"astrelo","version":"1.2.0","buildNumber":7})", 0, 2 * 1024 * 1024}),
    [](const auto& test) { return std::string(test.param.name); });

// A request that is not JSON is kept, and the server writes a line about it to server.log.
TEST(ApplyRequestAtStartLogging, ABrokenRequestIsLogged) {
    ServerHarness server;
    writeFile(server.work / "data" / "updates" / "apply.json", "garbage");
    ASSERT_TRUE(server.start());
    auto log = readFile(server.work / "logs" / "server.log");
    EXPECT_NE(log.find("apply request is broken"), std::string::npos) << log;
}

} // namespace
