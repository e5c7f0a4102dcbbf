#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace astrelo {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The update fields of the single appSettings record.
struct UpdateSettings {
    std::string channel; // "stable" or "beta"
    bool autoUpdateEnabled = true;
};

// The one handle on astrelo.db. Request threads share it, so every use takes the lock.
class Database {
public:
    // Opens (creating when missing) the file with the server's pragmas and makes sure the
    // settings record exists. Throws DatabaseError.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    UpdateSettings readUpdateSettings();

    // Folds the write-ahead log into the file and closes the handle; later reads throw.
    void close();

private:
    void exec(const char* sql);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

} // namespace astrelo
