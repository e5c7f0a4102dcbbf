#include "Database.h"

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
INSERT OR IGNORE INTO appSettings (id) VALUES (1);
)sql";

} // namespace

Database::Database(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open " + file.string() + ": " + message);
    }
    try {
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA busy_timeout = 5000");
        exec(schema);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() {
    close();
}

void Database::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

UpdateSettings Database::readUpdateSettings() {
    std::lock_guard lock(mutex_);
    if (!db_)
        throw DatabaseError("the database is closed");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT updateChannel, autoUpdateEnabled FROM appSettings WHERE id = 1", -1,
                           &stmt, nullptr) != SQLITE_OK)
        throw DatabaseError(sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW)
        throw DatabaseError(rc == SQLITE_DONE ? "the settings record is missing" : sqlite3_errmsg(db_));
    UpdateSettings settings;
    auto channel = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    settings.channel = channel ? channel : "stable";
    settings.autoUpdateEnabled = sqlite3_column_int64(stmt, 1) != 0;
    return settings;
}

void Database::close() {
    std::lock_guard lock(mutex_);
    if (!db_)
        return;
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

} // namespace astrelo
