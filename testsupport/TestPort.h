#pragma once

// A TCP port for a test's server that no other test program is likely to pick as well.
//
// Binding port 0 hands out a port from the kernel's ephemeral range, the same range every
// outgoing connection takes its local port from. Test programs run side by side, so a port
// taken that way and released for a server to bind could go to another program's client or
// server in between, and the test would then talk to someone else's server. Ports are
// therefore drawn at random from below the ephemeral range and checked free on the
// wildcard address, where the servers listen.

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace astrelo::testsupport {

inline bool portIsFree(int port) {
    auto tryBind = [port](int family) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return family == AF_INET6; // no IPv6 here: the IPv4 check decides
        int bound = -1;
        if (family == AF_INET6) {
            int dualStack = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(static_cast<uint16_t>(port));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        const bool noIpv6 =
            bound != 0 && family == AF_INET6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT);
        ::close(fd);
        return bound == 0 || noIpv6;
    };
    return tryBind(AF_INET6) && tryBind(AF_INET);
}

inline int unusedTestPort() {
    int ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (int low = 0; range >> low && low > 2048)
        ephemeralLow = low;
    const int first = ephemeralLow > 12048 ? ephemeralLow - 10000 : 1025;
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(first, ephemeralLow - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int port = pick(draw);
        if (portIsFree(port))
            return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

} // namespace astrelo::testsupport
