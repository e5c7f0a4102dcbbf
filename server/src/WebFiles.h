#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace astrelo {

// The web app's folder as the server serves it: a file is served only when its real path,
// links resolved, lies inside the folder's real path.
class WebFiles {
public:
    // Empty when the folder is missing.
    static std::optional<WebFiles> open(const std::filesystem::path& dir);

    struct File {
        std::string content;
        std::string contentType;
    };
    // The file at a decoded request path ("/" and folders give their index.html), or empty.
    std::optional<File> find(std::string_view path) const;

private:
    explicit WebFiles(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_; // canonical
};

// "text/javascript; charset=utf-8" for "app.js"; application/octet-stream when unknown.
std::string contentTypeFor(const std::filesystem::path& file);

} // namespace astrelo
