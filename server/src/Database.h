#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

// astrelo.db. Reads go through a handle of the calling thread's own, so that server threads
// never wait on each other; the file stays the one source of truth.
class Database {
public:
    // Opens (creating when missing) the file with the server's pragmas, brings an older
    // settings layout up to date and makes sure the settings record exists. Throws DatabaseError.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    UpdateSettings readUpdateSettings();

    // Closes every handle and folds the write-ahead log into the file; later reads throw.
    void close();

    struct Reader;

private:
    Reader& readerOfThisThread();

    std::filesystem::path file_;
    std::mutex mutex_; // guards db_, readers_ and closed_
    sqlite3* db_ = nullptr;
    std::vector<std::unique_ptr<Reader>> readers_;
    bool closed_ = false;
};

} // namespace astrelo
