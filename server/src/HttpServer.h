#pragma once

#include "HttpMessage.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace astrelo {

// HTTP/1.1 over plain TCP on a few threads. Each connection costs a descriptor and a small
// buffer, never a thread; each has a bounded body, a deadline for its request, and is closed
// after an answer to a request that could not be read. At the connection cap a new client
// takes the place of the one that has waited longest for a request to finish.
class HttpServer {
public:
    static constexpr auto keepAliveTimeout = std::chrono::seconds(65);
    static constexpr auto headerTimeout = std::chrono::seconds(10);
    static constexpr auto bodyTimeout = std::chrono::seconds(60);
    static constexpr auto writeTimeout = std::chrono::seconds(30);
    static constexpr size_t maxBodyBytes = 5 * 1024 * 1024;
    static constexpr size_t maxHeaderBytes = 16 * 1024;
    static constexpr size_t maxConnections = 1024;

    // Called on a server thread for every request, and for each refused one with
    // `refusedStatus` set. Runs concurrently on several threads.
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    // `threads` serve the connections, each its share of them.
    explicit HttpServer(unsigned threads);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    struct BindResult {
        bool ok = false;
        std::string host;       // "::" or "0.0.0.0"
        int error = 0;          // errno of the failed bind
        int fallbackReason = 0; // errno that sent us from "::" to 0.0.0.0, else 0
    };

    // Binds the dual-stack address "::" and listens, falling back to 0.0.0.0 when the system
    // has no IPv6 for it. Only SO_REUSEADDR is set, so a port in use is an error rather than a
    // second listener. Connections wait in the backlog until start().
    BindResult bindPort(int port);

    // Starts serving.
    void start(Handler handler);

    // Stops accepting, closes idle connections and lets each busy one close after its answer.
    void beginDrain();
    size_t openConnections() const;
    // Ends every connection still open, busy or not.
    void closeAllConnections();
    // Waits up to `timeout` for the connections to end and the threads to finish; false when
    // a thread is still busy (in a handler) at the end.
    bool stop(std::chrono::milliseconds timeout);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace astrelo
