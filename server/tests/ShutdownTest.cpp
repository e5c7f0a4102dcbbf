// SIGTERM, SIGINT and SIGHUP: idle connections closed at once, requests in flight finished, stalled
// ones cut after the grace period, the database closed cleanly, status 0.

#include "ServerHarness.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace astrelo::test;
namespace fs = std::filesystem;

namespace {

void expectDatabaseClosedCleanly(const fs::path& dataDir) {
    // A handle left open keeps the write-ahead log and its index beside the file.
    EXPECT_FALSE(fs::exists(dataDir / "astrelo.db-wal"));
    EXPECT_FALSE(fs::exists(dataDir / "astrelo.db-shm"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dataDir / "astrelo.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM appSettings", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, ClosesIdleKeepAliveConnectionsAndExitsZero) {
    ServerHarness server;
    ASSERT_TRUE(server.start());
    RawConnection idle(server.port);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send("GET /api/v1/meta/update HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle.receiveUntilClosed(std::chrono::milliseconds(300)).find("200 OK"), std::string::npos);

    server.signal(GetParam());
    server.signal(GetParam()); // a second signal changes nothing
    bool closed = false;
    idle.receiveUntilClosed(std::chrono::seconds(2), &closed);
    EXPECT_TRUE(closed) << "an idle keep-alive connection must not hold up the shutdown";
    // Far below the 65 s keep-alive time-out an idle connection could otherwise hold.
    EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), 0);
    expectDatabaseClosedCleanly(server.work / "data");
    EXPECT_NE(readFile(server.work / "logs" / "server.log").find("[db] Database closed."), std::string::npos);
}

// SIGHUP too: the terminal or session that started the server going away is a stop like any other.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& test) { return std::string("SIG") + sigabbrev_np(test.param); });

TEST(Shutdown, ARequestInFlightIsAnsweredBeforeTheServerExits) {
    ServerHarness server;
    ASSERT_TRUE(server.start());
    RawConnection conn(server.port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("POST /api/v1/meta/update HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 10\r\n\r\nhalf "));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server.running()) << "waits for the request";
    ASSERT_TRUE(conn.send("body!"));
    bool closed = false;
    auto answer = conn.receiveUntilClosed(std::chrono::seconds(3), &closed);
    EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"NOT_FOUND\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.waitForExit(), 0);
    expectDatabaseClosedCleanly(server.work / "data");
}

// Keep-alive clients whose next request reached the server just before the stop: each gets its
// answer rather than a closed connection.
TEST(Shutdown, RequestsAlreadyReceivedOnKeepAliveConnectionsAreAnswered) {
    constexpr int clients = 1000;
    raiseOpenFileLimit(clients * 2 + 200);
    ServerHarness server;
    ASSERT_TRUE(server.start());
    const std::string request = "GET /api/v1/meta/update HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<RawConnection>(server.port));
        ASSERT_TRUE(conns.back()->connected()) << i;
        ASSERT_TRUE(conns.back()->send(request));
        ASSERT_TRUE(conns.back()->receiveUntil("}}", std::chrono::seconds(5))) << i; // the whole answer: idle again
    }
    for (auto& conn : conns)
        ASSERT_TRUE(conn->send(request));
    server.signal(SIGTERM);
    int answered = 0;
    for (auto& conn : conns) {
        bool closed = false;
        auto answer = conn->receiveUntilClosed(std::chrono::seconds(10), &closed);
        EXPECT_TRUE(closed);
        if (answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("}}") != std::string::npos)
            ++answered;
        else if (answered + 1 == clients / 2)
            ADD_FAILURE() << "unanswered: " << answer;
    }
    EXPECT_EQ(answered, clients);
    EXPECT_EQ(server.waitForExit(), 0);
    expectDatabaseClosedCleanly(server.work / "data");
}

TEST(Shutdown, AStalledRequestIsCutAfterTheGracePeriod) {
    ServerHarness server;
    server.env["ASTRELO_SHUTDOWN_GRACE_MS"] = "200";
    ASSERT_TRUE(server.start());
    RawConnection stalled(server.port);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send("GET /api/v1/meta/update HTTP/1.1\r\nHost: x\r\n")); // headers never finish
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.signal(SIGTERM);
    bool closed = false;
    stalled.receiveUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.waitForExit(), 0);
    expectDatabaseClosedCleanly(server.work / "data");
    EXPECT_NE(
        readFile(server.work / "logs" / "server.log").find("still busy after the shutdown grace period"),
        std::string::npos);
}

} // namespace
