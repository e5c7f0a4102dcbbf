#include "Database.h"

#include "Logger.h"

#include <chrono>
#include <set>
#include <sqlite3.h>

namespace astrelo {

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS appSettings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    updateChannel TEXT NOT NULL DEFAULT 'stable' CHECK (updateChannel IN ('stable', 'beta')),
    autoUpdateEnabled INTEGER NOT NULL DEFAULT 1 CHECK (autoUpdateEnabled IN (0, 1)),
    updatedAt TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// Columns that later builds added to appSettings, as an older file gets them. A column added
// to an existing table cannot default to the time of day, so updatedAt is filled in after.
struct AddedColumn {
    const char* name;
    const char* definition;
};
constexpr AddedColumn addedColumns[] = {
    {"updateChannel",
     "updateChannel TEXT NOT NULL DEFAULT 'stable' CHECK (updateChannel IN ('stable', 'beta'))"},
    {"autoUpdateEnabled", "autoUpdateEnabled INTEGER NOT NULL DEFAULT 1 CHECK (autoUpdateEnabled IN (0, 1))"},
    {"updatedAt", "updatedAt TEXT"},
};

constexpr const char* fillIn = R"sql(
UPDATE appSettings SET updateChannel = 'stable' WHERE updateChannel IS NULL;
UPDATE appSettings SET autoUpdateEnabled = 1 WHERE autoUpdateEnabled IS NULL;
UPDATE appSettings SET updatedAt = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE updatedAt IS NULL;
INSERT OR IGNORE INTO appSettings (id) VALUES (1);
)sql";

// Waits for another program's write: long enough for a short one at start, short enough that
// a reader falls back to what it read before rather than keep a client waiting.
constexpr int updateBusyMs = 1000;
constexpr int readerBusyMs = 100;
constexpr auto recheckAfter = std::chrono::milliseconds(1);

struct SqliteFailure {
    int code;
    std::string message;
};

[[noreturn]] void fail(sqlite3* db, int code) {
    throw SqliteFailure{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// Failures that pass: another program holds the file, or it cannot be written just now.
bool passing(int code) {
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw SqliteFailure{rc, message};
    }
}

// Each handle is used by one thread at a time under our own lock.
sqlite3* openHandle(const std::filesystem::path& file, int flags, int busyMs) {
    static const bool configured = [] {
        // No global allocation statistics: their lock would be shared by every thread.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw SqliteFailure{rc, "cannot open " + file.string() + ": " + message};
    }
    sqlite3_busy_timeout(db, busyMs);
    sqlite3_extended_result_codes(db, 1);
    return db;
}

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); rc != SQLITE_OK)
            fail(db, rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // True for a row, false at the end.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(db_, rc);
    }
    std::string text(int column) {
        auto value = sqlite3_column_text(stmt_, column);
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// What the file holds, read without writing.
struct Layout {
    bool writeAheadLog = false;
    std::set<std::string> columns; // of appSettings; empty when it has none
    bool hasRecord = false;

    bool current() const {
        if (!writeAheadLog || !hasRecord)
            return false;
        for (const auto& column : addedColumns)
            if (!columns.count(column.name))
                return false;
        return true;
    }
};

std::set<std::string> settingsColumns(sqlite3* db) {
    Statement info(db, "PRAGMA table_info(appSettings)");
    std::set<std::string> names;
    while (info.step())
        names.insert(info.text(1));
    return names;
}

Layout readLayout(sqlite3* db) {
    Layout layout;
    Statement mode(db, "PRAGMA journal_mode");
    layout.writeAheadLog = mode.step() && mode.text(0) == "wal";
    layout.columns = settingsColumns(db);
    if (!layout.columns.empty()) {
        Statement record(db, "SELECT count(*) FROM appSettings WHERE id = 1");
        layout.hasRecord = record.step() && sqlite3_column_int64(record.get(), 0) > 0;
    }
    return layout;
}

// The settings query for the columns the file has; those it lacks read as their defaults, the
// values an update would give them.
std::string settingsQuery(const std::set<std::string>& columns) {
    if (columns.empty())
        return {};
    return std::string("SELECT ") + (columns.count("updateChannel") ? "updateChannel" : "'stable'") + ", " +
           (columns.count("autoUpdateEnabled") ? "autoUpdateEnabled" : "1") + " FROM appSettings WHERE id = 1";
}

UpdateSettings settingsFrom(sqlite3_stmt* stmt) {
    UpdateSettings settings;
    if (auto channel = sqlite3_column_text(stmt, 0))
        settings.channel = reinterpret_cast<const char*>(channel);
    settings.autoUpdateEnabled = sqlite3_column_int64(stmt, 1) != 0;
    return settings;
}

UpdateSettings readSettings(sqlite3* db, const std::set<std::string>& columns) {
    auto sql = settingsQuery(columns);
    if (sql.empty())
        return {};
    Statement select(db, sql);
    return select.step() ? settingsFrom(select.get()) : UpdateSettings{};
}

} // namespace

struct Database::Reader {
    std::mutex mutex; // close() comes from another thread
    sqlite3* db = nullptr;
    sqlite3_stmt* version = nullptr;
    sqlite3_stmt* select = nullptr; // none while the file has no settings table
    unsigned generation = ~0u;
    sqlite3_int64 dataVersion = -1;
    UpdateSettings settings;

    ~Reader() { close(); }

    void close() {
        sqlite3_finalize(version);
        sqlite3_finalize(select);
        version = select = nullptr;
        sqlite3_close_v2(db);
        db = nullptr;
    }

    void prepareSelect() {
        sqlite3_finalize(select);
        select = nullptr;
        auto sql = settingsQuery(settingsColumns(db));
        if (!sql.empty())
            if (int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr);
                rc != SQLITE_OK)
                fail(db, rc);
    }

    // The settings, read again only when the file changed since the last read.
    UpdateSettings read(unsigned layoutGeneration) {
        int rc = sqlite3_step(version);
        if (rc != SQLITE_ROW) {
            sqlite3_reset(version);
            fail(db, rc);
        }
        sqlite3_int64 now = sqlite3_column_int64(version, 0);
        sqlite3_reset(version);
        if (now == dataVersion && layoutGeneration == generation)
            return settings;
        if (layoutGeneration != generation || !select) {
            prepareSelect();
            generation = layoutGeneration;
        }
        UpdateSettings fresh;
        if (select) {
            rc = sqlite3_step(select);
            if (rc == SQLITE_ROW)
                fresh = settingsFrom(select);
            sqlite3_reset(select);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                // Another program may have changed the layout: ask again next time.
                generation = ~0u;
                fail(db, rc);
            }
        }
        settings = fresh;
        dataVersion = now;
        return settings;
    }
};

Database::Database(const std::filesystem::path& file, std::shared_ptr<Logger> log)
    : file_(file), log_(std::move(log)) {
    try {
        open();
    } catch (const SqliteFailure& failure) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(failure.message);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

sqlite3* Database::handle() {
    if (!db_) {
        db_ = openHandle(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, updateBusyMs);
        exec(db_, "PRAGMA synchronous = NORMAL");
        exec(db_, "PRAGMA foreign_keys = ON");
    }
    return db_;
}

void Database::open() {
    Layout layout;
    try {
        layout = readLayout(handle());
    } catch (const SqliteFailure& failure) {
        if ((failure.code & 0xff) == SQLITE_BUSY || (failure.code & 0xff) == SQLITE_LOCKED) {
            // Held by another program that writes without a write-ahead log: nothing to read yet.
            log_->warn("[db] The database is held by another program; serving without the settings and "
                       "trying again.",
                       {{"error", failure.message}});
            updatePending_ = true;
            return;
        }
        if (!passing(failure.code))
            throw;
        // No room for the shared-memory index beside the file: read it alone, once.
        log_->warn("[db] The database cannot be read as usual (is the disk full?); serving the settings read "
                   "now and trying again.",
                   {{"error", failure.message}});
        readersBlocked_ = true;
        // This process's shared index must go with the handle that made it, or the handle
        // below would look for it too.
        sqlite3_close(db_);
        db_ = nullptr;
        readWithoutSharedMemory();
        return;
    }
    if (!layout.current() && !bringUpToDate())
        updatePending_ = true;
    try {
        remember(readSettings(db_, settingsColumns(db_)));
    } catch (const SqliteFailure& failure) {
        log_->warn("[db] The settings could not be read at start.", {{"error", failure.message}});
    }
}

Database::~Database() {
    close();
}

void Database::readWithoutSharedMemory() {
    sqlite3* alone = nullptr;
    try {
        alone = openHandle(file_, SQLITE_OPEN_READWRITE, updateBusyMs);
        // Keeps the index in this handle's memory; the lock it takes goes with the handle.
        exec(alone, "PRAGMA locking_mode = EXCLUSIVE");
        auto layout = readLayout(alone);
        if (!layout.current())
            updatePending_ = true;
        remember(readSettings(alone, layout.columns));
    } catch (...) {
        sqlite3_close(alone);
        throw;
    }
    sqlite3_close(alone);
}

bool Database::bringUpToDate() {
    try {
        if (!readLayout(handle()).writeAheadLog)
            exec(db_, "PRAGMA journal_mode = WAL");
        exec(db_, "BEGIN IMMEDIATE");
        try {
            exec(db_, schema);
            auto present = settingsColumns(db_);
            for (const auto& column : addedColumns)
                if (!present.count(column.name))
                    exec(db_, std::string("ALTER TABLE appSettings ADD COLUMN ") + column.definition);
            exec(db_, fillIn);
            exec(db_, "COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const SqliteFailure& failure) {
        if (!passing(failure.code))
            throw DatabaseError(failure.message);
        if (!updatePending_)
            log_->warn("[db] The database could not be brought up to date now; serving what it holds and trying "
                       "again.",
                       {{"error", failure.message}});
        return false;
    }
    ++layoutGeneration_;
    return true;
}

bool Database::retryPending() {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return true;
    }
    try {
        if (readersBlocked_) {
            auto layout = readLayout(handle());
            readersBlocked_ = false;
            updatePending_ = !layout.current();
            log_->info("[db] The database is read as usual again.");
        }
        if (updatePending_ && bringUpToDate()) {
            updatePending_ = false;
            remember(readSettings(db_, settingsColumns(db_)));
            log_->info("[db] The database is up to date.");
        }
    } catch (const SqliteFailure&) {
        // Still held or still full: next time.
    } catch (const DatabaseError& e) {
        log_->error("[db] The database could not be brought up to date.", {{"error", e.what()}});
    }
    return !updatePending_ && !readersBlocked_;
}

Database::Reader* Database::readerOfThisThread() {
    thread_local struct {
        const Database* owner = nullptr;
        Reader* reader = nullptr;
    } mine;
    if (mine.owner == this)
        return mine.reader;
    std::lock_guard lock(mutex_);
    if (closed_)
        return nullptr;
    auto reader = std::make_unique<Reader>();
    try {
        reader->db = openHandle(file_, SQLITE_OPEN_READWRITE, readerBusyMs);
        if (int rc = sqlite3_prepare_v3(reader->db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                                        &reader->version, nullptr);
            rc != SQLITE_OK)
            fail(reader->db, rc);
    } catch (const SqliteFailure&) {
        return nullptr; // no handle now; the next request tries again
    }
    readers_.push_back(std::move(reader));
    mine = {this, readers_.back().get()};
    return mine.reader;
}

UpdateSettings Database::readUpdateSettings() {
    // One thread at a time looks, and not again within `recheckAfter` of the last look: under
    // load the file is read a thousand times a second at most, not once a request.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto lastLook = lastLook_.load(std::memory_order_relaxed);
    bool due = now - lastLook >= std::chrono::steady_clock::duration(recheckAfter).count();
    if (!(due && lastLook_.compare_exchange_strong(lastLook, now, std::memory_order_relaxed)))
        if (auto settings = lastRead())
            return *settings;
    if (!readersBlocked_) {
        if (auto* reader = readerOfThisThread()) {
            std::lock_guard lock(reader->mutex);
            if (reader->db) {
                try {
                    auto before = reader->dataVersion;
                    auto settings = reader->read(layoutGeneration_);
                    if (reader->dataVersion != before)
                        remember(settings);
                    return settings;
                } catch (const SqliteFailure&) {
                    // Fall back on the last settings read below.
                }
            }
        }
    }
    if (auto settings = lastRead())
        return *settings;
    throw DatabaseError("the settings cannot be read now");
}

void Database::remember(const UpdateSettings& settings) {
    std::lock_guard lock(mutex_);
    last_ = settings;
    ++lastVersion_;
}

std::optional<UpdateSettings> Database::lastRead() {
    // Each thread keeps a copy and takes the lock only when a newer one was published.
    thread_local struct {
        const Database* owner = nullptr;
        std::uint64_t version = 0;
        std::optional<UpdateSettings> settings;
    } mine;
    auto version = lastVersion_.load();
    if (mine.owner != this || mine.version != version) {
        std::lock_guard lock(mutex_);
        mine = {this, lastVersion_.load(), last_};
    }
    return mine.settings;
}

void Database::close() {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    for (auto& reader : readers_) {
        std::lock_guard readerLock(reader->mutex);
        reader->close();
    }
    if (db_) {
        sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

} // namespace astrelo
