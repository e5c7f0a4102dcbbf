#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace astrelo {

class Logger;

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The update fields of the single appSettings record.
struct UpdateSettings {
    std::string channel = "stable"; // "stable" or "beta"
    bool autoUpdateEnabled = true;
    bool operator==(const UpdateSettings&) const = default;
};

// astrelo.db. The start only reads unless the file needs bringing up to date; a file that
// another program holds, or that cannot be written (a full disk), does not stop the server: it
// serves what it can read and tries the update again later. The settings are kept in memory
// and read again only when the file's data version has changed; that version is looked at for
// a request when the last look is more than a millisecond old, so a change made by another
// program shows within about a millisecond, and a flood of requests costs at most a thousand
// looks a second. Reads go through a handle of the looking thread's own.
class Database {
public:
    // Opens (creating when missing) the file and reads its layout. Throws DatabaseError when it
    // cannot be opened or read at all (not a database, no permission).
    Database(const std::filesystem::path& file, std::shared_ptr<Logger> log);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The settings as the file holds them (see above). When the file cannot be read at this moment
    // (held by another program, a full disk), the settings last read. Throws DatabaseError when
    // none could ever be read.
    UpdateSettings readUpdateSettings();

    // Retries an update of the file that could not be made yet, and reading the file normally
    // after a full disk. Called now and then from one thread; true once nothing is pending.
    bool retryPending();

    // Closes every handle and folds the write-ahead log into the file; later reads throw.
    void close();

    struct Reader;

private:
    void open();
    sqlite3* handle(); // the handle that writes, opened when first needed
    Reader* readerOfThisThread();
    void remember(const UpdateSettings& settings);
    std::optional<UpdateSettings> lastRead();
    bool bringUpToDate();
    void readWithoutSharedMemory();

    std::filesystem::path file_;
    std::shared_ptr<Logger> log_;
    std::mutex mutex_; // guards db_, readers_, closed_ and last_
    sqlite3* db_ = nullptr;
    std::vector<std::unique_ptr<Reader>> readers_;
    bool closed_ = false;
    std::optional<UpdateSettings> last_;
    std::atomic<std::uint64_t> lastVersion_{0}; // bumped with each change of last_
    std::atomic<std::chrono::steady_clock::rep> lastLook_{0};
    // Bumped when the layout changed under the readers: they prepare their query again.
    std::atomic<unsigned> layoutGeneration_{0};
    std::atomic<bool> updatePending_{false};
    // The shared-memory index beside the file could not be made (a full disk): the readers wait.
    std::atomic<bool> readersBlocked_{false};
};

} // namespace astrelo
