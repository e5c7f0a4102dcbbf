#pragma once

#include <string>
#include <sys/types.h>

namespace launchd {

struct ReadResult {
    bool ok = false;
    std::string reason; // why the file could not be read, when !ok
    std::string bytes;
};

// The most any file of this layer holds; property lists of agents are a few KiB.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// Reads a regular file of at most kMaxFileBytes. Anything else (a folder, a FIFO, a device such
// as /dev/zero) is refused without reading, and opening never blocks.
ReadResult readFile(const std::string& path);

// Writes through a temporary file and a rename, so a reader never sees half a file.
bool writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode);

// mkdir -p; the last component gets `mode`, missing parents 0755. True when the folder exists.
bool makeDirs(const std::string& path, mode_t mode);

std::string parentDir(const std::string& path);
std::string errorText(int error);

// An exclusive flock held for the object's lifetime; the file is created when missing.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace launchd
