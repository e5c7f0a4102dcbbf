#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace astrelo {

// A request as the routes see it, read and checked by the server. Its body, if it had one,
// has been read and dropped: no route reads one yet.
struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string path;   // percent-decoded, without the query
    std::string query;  // as sent, without the "?"; empty when there is none
    bool head = false;
    // Set when the server refused the request before routing (400, 413, 431, 501); the routes
    // only dress the answer.
    int refusedStatus = 0;
};

// An open file descriptor, closed when the last owner lets it go.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A file sent as the body, streamed from its descriptor a piece at a time. `name` is for the
// log when the file turns out shorter than `size` or cannot be read.
struct FileBody {
    FileDescriptor file; // empty for a HEAD request, which sends no body
    std::uint64_t size = 0;
    std::string name;
};

struct HttpResponse {
    int status = 200;
    // A media type the program holds for its whole run (a literal or a table entry).
    std::string_view contentType;
    // The body is one of: `body`, `sharedBody` (held by a cache as well), or `file`.
    std::string body;
    std::shared_ptr<const std::string> sharedBody;
    std::shared_ptr<FileBody> file;
    std::vector<std::pair<std::string, std::string>> headers;

    void setContent(std::string text, std::string_view type) {
        body = std::move(text);
        sharedBody.reset();
        file.reset();
        contentType = type;
    }
    void setHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    std::uint64_t contentLength() const {
        return file ? file->size : sharedBody ? sharedBody->size() : body.size();
    }
};

} // namespace astrelo
