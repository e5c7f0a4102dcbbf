/*
 * Maps decoded request paths to files under a canonical root folder. find normalizes the path into
 * a cache key and checks the calling thread's cache. An entry is reused only while a fresh stat of
 * its path matches the stored device, inode, size and modification time; otherwise it is dropped
 * and resolve looks the path up in full. resolve stats the path and checks that its canonical form
 * lies under the root. It then turns folders into redirects or their index.html, and either reads
 * small files into shared memory or returns an open descriptor to stream. Every result is a Found,
 * with failures given as NoFile or Refused with a status.
 */
#include "WebFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace astrelo {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so root "/srv/web" does not contain "/srv/webx/a"; the root
// itself counts as inside.
bool isInside(const fs::path& path, const fs::path& root) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// What identifies one version of a file: replaced, rewritten or grown, it is another.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanos = 0;

    // The modification time's field is named differently on Apple systems; both give seconds and
    // nanoseconds.
    static FileIdentity of(const struct stat& info) {
#ifdef __APPLE__
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtimespec.tv_sec, info.st_mtimespec.tv_nsec};
#else
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
#endif
    }
    bool operator==(const FileIdentity&) const = default;
};

struct CacheEntry {
    std::string statPath; // the request's path in the folder, links left to the system
    FileIdentity identity;
    std::string_view contentType;
    std::shared_ptr<const std::string> content; // empty for a file streamed each time
    std::string name;
};

struct ThreadCache {
    // The WebFiles the cache was filled for. A different instance clears it, because the same key
    // names a file under another root.
    const WebFiles* owner = nullptr;
    std::unordered_map<std::string, CacheEntry> entries;
    std::uint64_t bytes = 0;
};

ThreadCache& cacheOf(const WebFiles* owner) {
    // One cache per thread, so lookups take no lock; it holds entries for its most recent owner
    // only.
    thread_local ThreadCache cache;
    if (cache.owner != owner) {
        cache.entries.clear();
        cache.bytes = 0;
        cache.owner = owner;
    }
    return cache;
}

void remember(ThreadCache& cache, const std::string& key, CacheEntry entry) {
    std::uint64_t size = entry.content ? entry.content->size() : 0;
    // When adding would pass either limit, the whole cache is cleared instead of evicting single
    // entries. Entries without content count 0 bytes.
    if (cache.entries.size() >= WebFiles::cacheEntriesPerThread ||
        cache.bytes + size > WebFiles::cacheBytesPerThread) {
        cache.entries.clear();
        cache.bytes = 0;
    }
    cache.bytes += size;
    cache.entries.insert_or_assign(key, std::move(entry));
}

void forget(ThreadCache& cache, const std::string& key) {
    auto it = cache.entries.find(key);
    if (it == cache.entries.end())
        return;
    cache.bytes -= it->second.content ? it->second.content->size() : 0;
    cache.entries.erase(it);
}

// "/a/./b/../c/" -> "a/c" with a trailing slash; empty when it climbs out of the folder.
std::optional<std::string> relativePath(std::string_view path, bool& trailingSlash) {
    std::vector<std::string_view> parts;
    trailingSlash = false;
    // Starts at 1, past the leading slash that find has already checked.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        // Only the last part decides: "/a/", "/a/." and "/a/b/.." all end as folder requests,
        // while "/a" does not; "/" gives "" with a trailing slash.
        trailingSlash = part.empty() || part == "." || part == "..";
        if (part == "..") {
            // A ".." with nothing left to remove would climb out of the folder, so the whole path
            // gives NoFile.
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string relative;
    for (auto part : parts) {
        if (!relative.empty())
            relative.push_back('/');
        relative.append(part);
    }
    return relative;
}

// A path as it may go in a Location header: bytes outside the unreserved and path
// characters escaped.
std::string encodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // The unsigned char keeps isalnum defined for bytes above 127. A space becomes %20, and
        // "é" in UTF-8 becomes %C3%A9.
        if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

WebFiles::Found refused(int status, std::string problem) {
    WebFiles::Found found;
    found.outcome = WebFiles::Outcome::Refused;
    found.status = status;
    found.problem = std::move(problem);
    return found;
}

// A stat() that failed on a path inside the folder: nothing there, or something we cannot reach.
WebFiles::Found lookupFailed(int error) {
    // A missing file, a file used as a folder on the way, or an overlong name all give NoFile,
    // leaving the path to the web app's routes.
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return {};
    case EACCES:
    case EPERM:
        return refused(403, "a folder on its way cannot be entered (permission denied)");
    case ELOOP:
        return refused(404, "its links lead round in a loop");
    default:
        return refused(500, std::string("it cannot be looked up: ") + std::strerror(error));
    }
}

// Reads the whole file; empty when a read fails or the file ends before `size`.
std::optional<std::string> readWhole(int fd, size_t size, int& error) {
    std::string text(size, '\0');
    size_t got = 0;
    while (got < size) {
        // pread at an explicit offset leaves the descriptor's position alone. EINTR retries, and a
        // 0 before `size` reports the file ended early with error 0.
        ssize_t n = ::pread(fd, text.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    return text;
}

} // namespace

std::optional<WebFiles> WebFiles::open(const fs::path& dir) {
    std::error_code ec;
    // The canonical root is what isInside compares canonical file paths against.
    auto root = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(root, ec))
        return std::nullopt;
    return WebFiles(root);
}

WebFiles::Found WebFiles::find(std::string_view path, std::string_view query, bool head) const {
    // A path that is not absolute or holds a NUL byte gives NoFile; the C calls below would cut it
    // at the NUL.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return {};
    bool trailingSlash = false;
    auto relative = relativePath(path, trailingSlash);
    if (!relative)
        return {};
    // The slash stays in the key, so "a" and "a/", which resolve differently, never share an
    // entry.
    std::string key = *relative;
    if (trailingSlash)
        key.push_back('/');

    auto& cache = cacheOf(this);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
        const auto& entry = it->second;
        struct stat info {};
        // A hit costs one stat. Any change in device, inode, size or modification time falls
        // through to forget and a full resolve.
        if (::stat(entry.statPath.c_str(), &info) == 0 && FileIdentity::of(info) == entry.identity) {
            Found found;
            found.outcome = Outcome::File;
            found.contentType = entry.contentType;
            if (entry.content) {
                found.content = entry.content;
                return found;
            }
            auto body = std::make_shared<FileBody>();
            body->size = static_cast<std::uint64_t>(entry.identity.size);
            body->name = entry.name;
            if (head) {
                found.file = std::move(body);
                return found;
            }
            // The descriptor is checked again with fstat, since the file may have been replaced
            // between stat and open.
            FileDescriptor fd(::open(entry.statPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (fd && ::fstat(fd.get(), &info) == 0 && FileIdentity::of(info) == entry.identity) {
                body->file = std::move(fd);
                found.file = std::move(body);
                return found;
            }
        }
        // Reached on any mismatch or failure, so the stale entry goes before resolve remembers a
        // fresh one.
        forget(cache, key);
    }
    return resolve(key, *relative, trailingSlash, query, head);
}

WebFiles::Found WebFiles::resolve(const std::string& key, const std::string& relative, bool trailingSlash,
                                  std::string_view query, bool head) const {
    fs::path statPath = relative.empty() ? root_ : root_ / relative;
    struct stat info {};
    // stat follows links, and its errno is mapped before the canonical check, so a missing target
    // gives NoFile.
    if (::stat(statPath.c_str(), &info) != 0)
        return lookupFailed(errno);
    std::error_code ec;
    auto real = fs::canonical(statPath, ec);
    if (ec)
        return lookupFailed(ec.value());
    // A link inside the folder that leads outside it is refused with 404.
    if (!isInside(real, root_))
        return refused(404, "it lies outside the web app folder");
    if (S_ISDIR(info.st_mode)) {
        // A folder named without its slash is redirected to the slash form, so relative links in
        // its index.html resolve against the folder.
        if (!trailingSlash && !relative.empty()) {
            Found found;
            found.outcome = Outcome::Redirect;
            found.location = "/" + encodePath(relative) + "/";
            // The query as the client sent it: already escaped, checked by the parser.
            if (!query.empty())
                found.location += "?" + std::string(query);
            return found;
        }
        // index.html gets the same stat and containment checks, since it may itself be a link.
        statPath /= "index.html";
        if (::stat(statPath.c_str(), &info) != 0)
            return lookupFailed(errno);
        real = fs::canonical(statPath, ec);
        if (ec)
            return lookupFailed(ec.value());
        if (!isInside(real, root_))
            return refused(404, "it lies outside the web app folder");
    } else if (trailingSlash) {
        return {}; // "/app.js/" names a folder that is not there
    }
    if (!S_ISREG(info.st_mode))
        return refused(403, "it is not a regular file");

    CacheEntry entry;
    entry.statPath = statPath.string();
    entry.contentType = contentTypeFor(real);
    entry.name = "/" + relative + (trailingSlash ? "/" : "");
    Found found;
    found.outcome = Outcome::File;
    found.contentType = entry.contentType;
    auto& cache = cacheOf(this);

    // A HEAD for a large file needs only the size, so nothing is opened. The entry is remembered
    // without content, and a later GET opens the file through the cache path.
    if (head && static_cast<std::uint64_t>(info.st_size) > cachedFileBytes) {
        entry.identity = FileIdentity::of(info);
        found.file = std::make_shared<FileBody>();
        found.file->size = static_cast<std::uint64_t>(info.st_size);
        found.file->name = entry.name;
        remember(cache, key, std::move(entry));
        return found;
    }
    // O_NONBLOCK keeps open from waiting on a FIFO swapped in after stat. The fstat below checks
    // what was actually opened.
    FileDescriptor fd(::open(statPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        int error = errno;
        if (error == EACCES || error == EPERM)
            return refused(403, "it cannot be read (permission denied)");
        return refused(500, std::string("it cannot be opened: ") + std::strerror(error));
    }
    if (::fstat(fd.get(), &info) != 0)
        return refused(500, std::string("it cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return refused(403, "it is not a regular file");
    // The identity comes from the open descriptor, so the content read next and its identity
    // describe the same file.
    entry.identity = FileIdentity::of(info);
    auto size = static_cast<std::uint64_t>(info.st_size);
    // For example, a 100 KiB file is read whole and shared. A 1 MiB file gets a FileBody holding
    // the descriptor, or no descriptor for HEAD.
    if (size <= cachedFileBytes) {
        int error = 0;
        auto text = readWhole(fd.get(), static_cast<size_t>(size), error);
        if (!text)
            return refused(500, error == 0 ? "it ended before its size while being read"
                                           : std::string("it could not be read: ") + std::strerror(error));
        entry.content = std::make_shared<const std::string>(std::move(*text));
        found.content = entry.content;
    } else {
        found.file = std::make_shared<FileBody>();
        found.file->size = size;
        found.file->name = entry.name;
        if (!head)
            found.file->file = std::move(fd);
    }
    remember(cache, key, std::move(entry));
    return found;
}

std::string_view contentTypeFor(const fs::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    auto ext = file.extension().string();
    // Extensions are compared lowercased, so "LOGO.PNG" is image/png. "archive.tar.gz" has
    // extension ".gz" and gets application/octet-stream.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : types)
        if (ext == suffix)
            return type;
    return "application/octet-stream";
}

} // namespace astrelo
