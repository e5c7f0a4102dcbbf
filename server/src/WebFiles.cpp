#include "WebFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace astrelo {

namespace fs = std::filesystem;

namespace {

// Web files are held whole for an answer; the app's own are far smaller.
constexpr off_t maxWebFileBytes = off_t(64) << 20;

bool isInside(const fs::path& path, const fs::path& root) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

std::optional<std::string> readRegularFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxWebFileBytes) {
        std::string text(static_cast<size_t>(info.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A file cut short while it was read is not served as if it were whole.
        if (got == text.size())
            content = std::move(text);
    }
    ::close(fd);
    return content;
}

} // namespace

std::optional<WebFiles> WebFiles::open(const fs::path& dir) {
    std::error_code ec;
    auto root = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(root, ec))
        return std::nullopt;
    return WebFiles(root);
}

std::optional<WebFiles::File> WebFiles::find(std::string_view path) const {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto relative = fs::path(path.substr(1)).lexically_normal();
    if (!relative.empty() && *relative.begin() == "..")
        return std::nullopt;
    std::error_code ec;
    auto file = fs::canonical(root_ / relative, ec);
    if (ec)
        return std::nullopt;
    if (fs::is_directory(file, ec)) {
        file = fs::canonical(file / "index.html", ec);
        if (ec)
            return std::nullopt;
    }
    if (!isInside(file, root_))
        return std::nullopt;
    auto content = readRegularFile(file);
    if (!content)
        return std::nullopt;
    return File{std::move(*content), contentTypeFor(file)};
}

std::string contentTypeFor(const fs::path& file) {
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
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : types)
        if (ext == suffix)
            return std::string(type);
    return "application/octet-stream";
}

} // namespace astrelo
