#pragma once

#include <chrono>
#include <string>

namespace astrelo {

// What the server knows of the request a server thread is serving. A thread serves one request
// at a time, from the routes to the request's log lines, so the context lives in thread-local
// storage.
struct RequestContext {
    std::string requestId;
    std::chrono::steady_clock::time_point start;
};

// `start` is when the request's first byte arrived.
void beginRequest(std::chrono::steady_clock::time_point start);
void endRequest();
const RequestContext& currentRequest();
// Empty outside a request.
std::string currentRequestId();

// A random (version 4) UUID in its usual lower-case text form.
std::string newUuid();

} // namespace astrelo
