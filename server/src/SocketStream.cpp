/*
 * Adapts an accepted socket to httplib's Stream interface, with poll-based read and write timeouts
 * and a 4096-byte read buffer. read serves buffered bytes first and only then waits and calls
 * recv. That way is_readable and hasBufferedInput match what read can return without blocking.
 */
#include "SocketStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace astrelo {

namespace {

bool waitFor(int sock, short events, int timeoutMs) {
    pollfd pfd{sock, events, 0};
    while (true) {
        int n = ::poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // Returns false on timeout as well as on poll failure, so callers cannot tell the two
        // apart.
        return n > 0;
    }
}

void nameOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        ip = host;
    if (addr.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
}

} // namespace

SocketStream::SocketStream(int sock, int readTimeoutMs, int writeTimeoutMs)
    : sock_(sock), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

bool SocketStream::is_readable() const {
    return hasBufferedInput() || waitFor(sock_, POLLIN, readTimeoutMs_);
}

bool SocketStream::is_writable() const {
    return waitFor(sock_, POLLOUT, writeTimeoutMs_);
}

ssize_t SocketStream::read(char* ptr, size_t size) {
    // Buffered bytes are returned without polling, even when fewer than size remain.
    if (hasBufferedInput()) {
        size_t n = std::min(size, size_ - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }
    if (!waitFor(sock_, POLLIN, readTimeoutMs_))
        return -1;
    auto recvInto = [this](char* into, size_t len) {
        ssize_t n;
        do
            n = ::recv(sock_, into, len, 0);
        while (n < 0 && errno == EINTR);
        return n;
    };
    // A read at least as large as the buffer goes straight into the caller's memory, while smaller
    // ones fill the buffer. Asked for 1 byte with 300 arriving, it returns 1 and keeps 299 for the
    // next calls.
    if (size >= buffer_.size())
        return recvInto(ptr, size);
    ssize_t n = recvInto(buffer_.data(), buffer_.size());
    if (n <= 0)
        return n;
    size_t taken = std::min(size, static_cast<size_t>(n));
    std::memcpy(ptr, buffer_.data(), taken);
    offset_ = taken;
    size_ = static_cast<size_t>(n);
    return static_cast<ssize_t>(taken);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
    if (!is_writable())
        return -1;
#ifdef MSG_NOSIGNAL
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    ssize_t n;
    do
        n = ::send(sock_, ptr, size, flags);
    while (n < 0 && errno == EINTR);
    // May return fewer bytes than size.
    return n;
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // On failure ip and port keep what the caller passed in. nameOf also leaves port untouched for
    // families other than IPv4 and IPv6.
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        nameOf(addr, len, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        nameOf(addr, len, ip, port);
}

} // namespace astrelo
