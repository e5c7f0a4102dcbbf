#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace launchd {

struct ReadResult {
    bool ok = false;
    std::string reason; // why the file could not be read, when !ok
    std::string bytes;
};

// The most a property list may hold; those of agents are a few KiB.
inline constexpr size_t kMaxFileBytes = 1 << 20;
// The most a loaded job's copy in the state folder may hold: a property list of at most
// kMaxFileBytes can name one short string many times over, which the copy spells out.
inline constexpr size_t kMaxJobBytes = 8 << 20;

// Reads a regular file of at most `limit` bytes. Anything else (a folder, a FIFO, a device such
// as /dev/zero) is refused without reading, and opening never blocks.
ReadResult readFile(const std::string& path, size_t limit = kMaxFileBytes);

// Opens `path` only when it is a regular file, never blocking on whatever else is there (a FIFO
// left in its place, say). -1 with errno set otherwise (EINVAL for a file that is no regular one).
int openRegularFile(const std::string& path, int flags);

// Writes through a temporary file and a rename, so a reader never sees half a file.
bool writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode);

// unlink() that takes a file already gone for success.
bool removeFile(const std::string& path);

// mkdir -p; the last component gets `mode`, missing parents 0755. True when the folder exists;
// errno says why not otherwise (ENOTDIR when a file stands where a folder should).
bool makeDirs(const std::string& path, mode_t mode);

std::string parentDir(const std::string& path);
std::string errorText(int error);

// An exclusive flock held for the object's lifetime; the file is created when missing. Waits at
// most `limit` for a holder to let go: a holder that was stopped must not stop everyone else.
class FileLock {
public:
    FileLock(const std::string& path, std::chrono::milliseconds limit);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }
    bool timedOut() const { return timedOut_; }
    // Why the lock was not taken, for a message.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    bool timedOut_ = false;
    std::string error_;
};

} // namespace launchd
