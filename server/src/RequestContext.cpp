/*
 * Keeps each server thread's current request id and start time in thread-local storage, set by
 * beginRequest and cleared by endRequest, and makes the random version 4 UUIDs used as those ids.
 */
#include "RequestContext.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace astrelo {

namespace {
thread_local RequestContext context;
}

void beginRequest(std::chrono::steady_clock::time_point start) {
    context.requestId = newUuid();
    context.start = start;
}

void endRequest() {
    // Only the id is cleared; start keeps its old value until the next beginRequest.
    context.requestId.clear();
}

const RequestContext& currentRequest() {
    return context;
}

std::string currentRequestId() {
    return context.requestId;
}

std::string newUuid() {
    // The system's random source, drawn a page at a time rather than once a request.
    thread_local std::array<unsigned char, 4096> pool{};
    // Starting at the pool's size forces a fill on a thread's first call. Each fill of 4096 bytes
    // serves 256 UUIDs of 16 bytes.
    thread_local size_t used = pool.size();
    if (used == pool.size()) {
        // More than 256 bytes may come in pieces.
        for (size_t filled = 0; filled < pool.size();) {
            ssize_t n = ::getrandom(pool.data() + filled, pool.size() - filled, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("The system's random source failed.");
            filled += static_cast<size_t>(n);
        }
        used = 0;
    }
    std::array<unsigned char, 16> bytes{};
    std::memcpy(bytes.data(), pool.data() + used, bytes.size());
    used += bytes.size();
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, which marks the
    // UUID as random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // 8-4-4-4-12 lower-case hex digits; one a request, so without printf.
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives groups of 4, 2, 2, 2 and 6 bytes, 36 characters
        // in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 15]);
    }
    return text;
}

} // namespace astrelo
