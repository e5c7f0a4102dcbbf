#pragma once

#include "HttpMessage.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace astrelo {

// The web app's folder as the server serves it: a file is served only when its real path,
// links resolved, lies inside the folder's real path. Small files are kept in memory, each
// thread its own copy, and checked against the file (inode, size, modification time) at every
// request; larger ones are opened and streamed.
class WebFiles {
public:
    // Empty when the folder is missing.
    static std::optional<WebFiles> open(const std::filesystem::path& dir);

    // Files up to this size are kept in memory once read.
    static constexpr std::uint64_t cachedFileBytes = 256 * 1024;
    // What one thread keeps at most.
    static constexpr std::uint64_t cacheBytesPerThread = 4 * 1024 * 1024;
    static constexpr size_t cacheEntriesPerThread = 512;

    enum class Outcome {
        File,     // serve it
        NoFile,   // the path names nothing in the folder: the web app's own routes may take it
        Redirect, // a folder named without its trailing slash
        Refused,  // something is there but cannot be served: `status` and `problem` say why
    };

    struct Found {
        Outcome outcome = Outcome::NoFile;
        std::string_view contentType;
        std::shared_ptr<const std::string> content; // a file kept in memory
        std::shared_ptr<FileBody> file;             // a file to stream (no descriptor for HEAD)
        std::string location;                       // for a redirect: path and query
        int status = 0;
        std::string problem;
    };

    // What to answer for a decoded request path ("/" and folders give their index.html).
    // `query` is carried into a redirect's location.
    Found find(std::string_view path, std::string_view query, bool head) const;

private:
    explicit WebFiles(std::filesystem::path root) : root_(std::move(root)) {}
    Found resolve(const std::string& key, const std::string& relative, bool trailingSlash,
                  std::string_view query, bool head) const;
    std::filesystem::path root_; // canonical
};

// "text/javascript; charset=utf-8" for "app.js"; application/octet-stream when unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

} // namespace astrelo
