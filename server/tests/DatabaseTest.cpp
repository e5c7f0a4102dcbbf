// A database the server cannot write at start, because another program holds it or the disk is
// full: the server starts and serves what it can read, and brings the file up to date later.

#include "ExecSql.h"
#include "ServerHarness.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace astrelo::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool hasColumn(const fs::path& db, const std::string& column) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK)
        return false;
    sqlite3_stmt* stmt = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(handle, "PRAGMA table_info(appSettings)", -1, &stmt, nullptr) == SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW)
            found = found || column == reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return found;
}

// Another program in the middle of a write: what `sqlite3 astrelo.db` and BEGIN EXCLUSIVE do.
class Writer {
public:
    // The exclusive transaction keeps other connections from writing the file until release rolls
    // it back. holding_ records whether BEGIN succeeded.
    explicit Writer(const fs::path& db) {
        sqlite3_open(db.c_str(), &handle_);
        holding_ = sqlite3_exec(handle_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Writer() { release(); }
    bool holding() const { return holding_; }
    // Clears handle_, so the destructor's later call does nothing after an explicit release.
    void release() {
        if (handle_) {
            sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(handle_);
            handle_ = nullptr;
        }
    }

private:
    sqlite3* handle_ = nullptr;
    bool holding_ = false;
};

json updateData(ServerHarness& server) {
    auto res = server.get("/api/v1/meta/update");
    // A missing or failed answer gives a null json, so the field checks on it fail.
    return res && res->status == 200 ? json::parse(res->body)["data"] : json();
}

// The first start and stop create the database, so the setting can be written before the writer
// takes its lock.
TEST(DatabaseHeldByAnotherProgram, DoesNotStopAStartThatOnlyReads) {
    ServerHarness server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.stop(), 0);
    auto db = server.work / "data" / "astrelo.db";
    execSql(db, "UPDATE appSettings SET updateChannel = 'beta' WHERE id = 1");
    Writer writer(db);
    ASSERT_TRUE(writer.holding());
    ASSERT_TRUE(server.start()) << server.stdoutText() << server.stderrText();
    EXPECT_EQ(updateData(server)["channel"], "beta");
    writer.release();
    EXPECT_EQ(server.stop(), 0);
}

// The file is made by hand in WAL mode, with an appSettings table that lacks updatedAt and
// autoUpdateEnabled. The server must answer from it, reporting autoUpdateEnabled as true, while
// the writer holds it.
TEST(DatabaseHeldByAnotherProgram, WithAnOlderLayoutIsServedThenBroughtUpToDateOnceFree) {
    ServerHarness server;
    fs::create_directories(server.work / "data");
    auto db = server.work / "data" / "astrelo.db";
    execSql(db, "PRAGMA journal_mode = WAL; CREATE TABLE appSettings (id INTEGER PRIMARY KEY, updateChannel TEXT);"
                "INSERT INTO appSettings VALUES (1, 'beta')");
    Writer writer(db);
    ASSERT_TRUE(writer.holding());
    ASSERT_TRUE(server.start()) << server.stdoutText() << server.stderrText();
    auto data = updateData(server);
    EXPECT_EQ(data["channel"], "beta");
    EXPECT_EQ(data["autoUpdateEnabled"], true);
    EXPECT_FALSE(hasColumn(db, "updatedAt"));

    writer.release();
    // The server retries a pending update every 5 seconds, so 20 seconds leaves room for several
    // tries.
    EXPECT_TRUE(eventually([&] { return hasColumn(db, "updatedAt"); }, std::chrono::seconds(20)))
        << "brought up to date once the other program let go";
    // Once the column exists it can be changed from outside, and the server's answer is expected
    // to follow.
    execSql(db, "UPDATE appSettings SET autoUpdateEnabled = 0 WHERE id = 1");
    EXPECT_TRUE(eventually([&] { return updateData(server)["autoUpdateEnabled"] == false; }));
    EXPECT_EQ(server.stop(), 0);
}

// A small file system of our own, in a mount namespace of this test program: filled to the
// last byte without touching the machine's disks.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system to fill needs root";
        // A private mount namespace keeps the tmpfs to this process. MS_PRIVATE keeps mounts made
        // here from reaching the rest of the machine.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
        disk = server.root / "disk";
        fs::create_directories(disk);
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        mounted = true;
        server.env["DATA_DIR"] = (disk / "data").string();
        // Logs go outside the small disk, so the server can still write them once the disk is
        // full.
        server.env["LOGS_DIR"] = (server.work / "logs").string();
    }
    void TearDown() override {
        server.stop();
        if (mounted)
            ::umount2(disk.c_str(), MNT_DETACH);
    }
    // Writes 4096-byte blocks until a write or flush fails, which happens when the file system has
    // no room left.
    void fill() {
        std::ofstream filler(disk / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    ServerHarness server;
    fs::path disk;
    bool mounted = false;
};

TEST_F(FullDisk, DoesNotStopAStartThatOnlyReads) {
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.stop(), 0);
    execSql(disk / "data" / "astrelo.db", "UPDATE appSettings SET updateChannel = 'beta' WHERE id = 1");
    // Filled after the first run, so the database already exists and only this start's writes meet
    // a full disk.
    fill();
    ASSERT_TRUE(server.start()) << server.stdoutText() << server.stderrText();
    auto data = updateData(server);
    EXPECT_EQ(data["channel"], "beta");
    EXPECT_EQ(data["applyRequested"], false);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
