#pragma once

#include <atomic>
#include <httplib.h>
#include <mutex>
#include <set>
#include <string>

namespace astrelo {

// The HTTP library's server with our own connection handling: one thread per connection (the
// library's fixed pool would leave a new client waiting behind idle keep-alive connections),
// keep-alive held open without polling, and a drain that closes idle connections at once
// while requests in flight finish.
class HttpServer : public httplib::Server {
public:
    static constexpr int keepAliveTimeoutMs = 65'000;
    static constexpr int headerTimeoutMs = 66'000;
    static constexpr size_t maxBodyBytes = 5 * 1024 * 1024;

    HttpServer();
    ~HttpServer() override;

    struct BindResult {
        bool ok = false;
        std::string host;       // "::" or "0.0.0.0"
        int error = 0;          // errno of the failed bind
        int fallbackReason = 0; // errno that sent us from "::" to 0.0.0.0, else 0
    };

    // Binds the dual-stack address "::" and falls back to 0.0.0.0 when the system has no
    // IPv6 for it. Only SO_REUSEADDR is set, so a port in use is an error rather than a
    // second listener.
    BindResult bindPort(int port);

    // Stops accepting, closes idle connections and lets each busy one close after its answer.
    void beginDrain();
    bool draining() const { return draining_; }
    size_t openConnections();
    // Ends every connection still open, busy or not.
    void closeAllConnections();

private:
    bool process_and_close_socket(int sock) override;
    bool waitForRequest(int sock);
    void track(int sock, bool open);

    std::atomic<bool> draining_{false};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex connectionsMutex_;
    std::set<int> connections_;
};

} // namespace astrelo
