#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace astrelo {

// A request as the routes see it, read and checked by the server.
struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string path;   // percent-decoded, without the query
    bool head = false;
    // Set when the server refused the request before routing (400, 413, 431); the routes
    // only dress the answer.
    int refusedStatus = 0;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;

    void setContent(std::string text, std::string type) {
        body = std::move(text);
        contentType = std::move(type);
    }
    void setHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

} // namespace astrelo
