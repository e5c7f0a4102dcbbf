#pragma once

#include "HttpMessage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace astrelo {

// HTTP/1.1 over plain TCP on a few threads. Each connection costs a descriptor and a small
// buffer, never a thread: request bodies are read and dropped as they come, files are sent
// from their descriptor a piece at a time. Each request has a deadline for its head and its
// body, each answer one for its progress, and a request that could not be read is answered,
// then its connection closed. The connection cap holds: at the cap a new client takes the
// place of the one that has waited longest (an idle one first, then one sending its request
// slowly, then one whose answer has stalled), and is turned away when none can make room.
class HttpServer {
public:
    static constexpr auto keepAliveTimeout = std::chrono::seconds(65);
    static constexpr auto headerTimeout = std::chrono::seconds(10);
    static constexpr auto bodyTimeout = std::chrono::seconds(60);
    // An answer that makes no progress for this long is dropped.
    static constexpr auto writeTimeout = std::chrono::seconds(30);
    static constexpr size_t maxBodyBytes = 5 * 1024 * 1024;
    static constexpr size_t maxHeaderBytes = 16 * 1024;
    static constexpr size_t maxConnections = 1024;

    // Called on a server thread for every request, and for each refused one with
    // `refusedStatus` set. Runs concurrently on several threads.
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Called when a file body could not be sent whole after its head went out (the file
    // shrank or a read failed): the connection is closed, so that the client sees it cut short.
    using StreamFailure = std::function<void(const FileBody& file, std::uint64_t sent, int error)>;

    // `threads` serve the connections, each its share of them.
    explicit HttpServer(unsigned threads);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned threads() const;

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
    void start(Handler handler, StreamFailure onStreamFailure);

    // Stops accepting and closes idle connections; a request already received is answered
    // first, and each busy connection closes after its answer.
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
