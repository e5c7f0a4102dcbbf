#include "Database.h"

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

constexpr const char* selectSettings =
    "SELECT updateChannel, autoUpdateEnabled FROM appSettings WHERE id = 1";

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

sqlite3* open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // Each handle is used by one thread at a time under our own lock.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DatabaseError("cannot open " + file.string() + ": " + message);
    }
    try {
        exec(db, "PRAGMA busy_timeout = 5000");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

std::set<std::string> columnsOf(sqlite3* db, const char* table) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("PRAGMA table_info(") + table + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw DatabaseError(sqlite3_errmsg(db));
    std::set<std::string> names;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        if (auto name = sqlite3_column_text(stmt, 1))
            names.insert(reinterpret_cast<const char*>(name));
    sqlite3_finalize(stmt);
    return names;
}

void bringUpToDate(sqlite3* db) {
    exec(db, "BEGIN IMMEDIATE");
    try {
        exec(db, schema);
        auto present = columnsOf(db, "appSettings");
        for (const auto& column : addedColumns)
            if (!present.count(column.name))
                exec(db, std::string("ALTER TABLE appSettings ADD COLUMN ") + column.definition);
        exec(db, fillIn);
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace

struct Database::Reader {
    std::mutex mutex;
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;

    void close() {
        std::lock_guard lock(mutex);
        sqlite3_finalize(select);
        select = nullptr;
        sqlite3_close_v2(db);
        db = nullptr;
    }
};

Database::Database(const std::filesystem::path& file) : file_(file) {
    db_ = open(file);
    try {
        exec(db_, "PRAGMA journal_mode = WAL");
        exec(db_, "PRAGMA synchronous = NORMAL");
        exec(db_, "PRAGMA foreign_keys = ON");
        bringUpToDate(db_);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() {
    close();
}

Database::Reader& Database::readerOfThisThread() {
    thread_local struct {
        const Database* owner = nullptr;
        Reader* reader = nullptr;
    } mine;
    if (mine.owner == this)
        return *mine.reader;
    std::lock_guard lock(mutex_);
    if (closed_)
        throw DatabaseError("the database is closed");
    auto reader = std::make_unique<Reader>();
    reader->db = open(file_);
    if (sqlite3_prepare_v3(reader->db, selectSettings, -1, SQLITE_PREPARE_PERSISTENT, &reader->select,
                           nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(reader->db);
        reader->close();
        throw DatabaseError(message);
    }
    readers_.push_back(std::move(reader));
    mine = {this, readers_.back().get()};
    return *mine.reader;
}

UpdateSettings Database::readUpdateSettings() {
    auto& reader = readerOfThisThread();
    std::lock_guard lock(reader.mutex);
    if (!reader.db)
        throw DatabaseError("the database is closed");
    sqlite3_stmt* stmt = reader.select;
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        std::string message =
            rc == SQLITE_DONE ? "the settings record is missing" : sqlite3_errmsg(reader.db);
        sqlite3_reset(stmt);
        throw DatabaseError(message);
    }
    UpdateSettings settings;
    auto channel = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    settings.channel = channel ? channel : "stable";
    settings.autoUpdateEnabled = sqlite3_column_int64(stmt, 1) != 0;
    sqlite3_reset(stmt);
    return settings;
}

void Database::close() {
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    for (auto& reader : readers_)
        reader->close();
    if (db_) {
        sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

} // namespace astrelo
