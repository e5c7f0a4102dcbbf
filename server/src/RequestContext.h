#pragma once

#include <chrono>
#include <string>

namespace astrelo {

// What the server knows of the request a connection thread is serving. Each connection is
// served by one thread, one request at a time, so the context lives in thread-local storage.
struct RequestContext {
    std::string requestId;
    std::chrono::steady_clock::time_point start;
};

void beginRequest();
void endRequest();
const RequestContext& currentRequest();
// Empty outside a request.
std::string currentRequestId();

// A random (version 4) UUID in its usual lower-case text form.
std::string newUuid();

} // namespace astrelo
