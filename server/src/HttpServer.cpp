#include "HttpServer.h"

#include "RequestContext.h"
#include "SocketStream.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace astrelo {

namespace {

// A thread for each connection; shutdown() returns once every one has ended.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            ++state->running;
        }
        auto run = [state, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(state->mutex);
            --state->running;
            state->done.notify_all();
        };
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            // Out of threads: serving the connection here holds up new ones, but dropping
            // it would leak its socket.
            run();
        }
    }

    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [this] { return state_->running == 0; });
    }

private:
    // Shared with the threads so that the last one never touches a destroyed queue.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        size_t running = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

void setFlag(int sock, int level, int option) {
    int yes = 1;
    setsockopt(sock, level, option, &yes, sizeof yes);
}

} // namespace

HttpServer::HttpServer() {
    int fds[2];
    if (::pipe(fds) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        fcntl(wakeRead_, F_SETFD, FD_CLOEXEC);
        fcntl(wakeWrite_, F_SETFD, FD_CLOEXEC);
    }
    new_task_queue = [] {
        return new ConnectionThreads;
    };
    set_keep_alive_timeout(keepAliveTimeoutMs / 1000);
    set_keep_alive_max_count(1'000'000);
    set_read_timeout(headerTimeoutMs / 1000);
    // The library reads a whole body into memory before routing it.
    set_payload_max_length(maxBodyBytes);
    set_socket_options([](int sock) {
        setFlag(sock, SOL_SOCKET, SO_REUSEADDR);
        setFlag(sock, IPPROTO_TCP, TCP_NODELAY);
    });
}

HttpServer::~HttpServer() {
    if (wakeRead_ >= 0)
        ::close(wakeRead_);
    if (wakeWrite_ >= 0)
        ::close(wakeWrite_);
}

HttpServer::BindResult HttpServer::bindPort(int port) {
    BindResult result;
    errno = 0;
    if (bind_to_port("::", port)) {
        result.ok = true;
        result.host = "::";
        return result;
    }
    int err = errno;
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL && err != ENOTSUP) {
        result.error = err;
        return result;
    }
    result.fallbackReason = err;
    errno = 0;
    if (bind_to_port("0.0.0.0", port)) {
        result.ok = true;
        result.host = "0.0.0.0";
    } else {
        result.error = errno;
    }
    return result;
}

void HttpServer::beginDrain() {
    if (draining_.exchange(true))
        return;
    stop();
    if (wakeWrite_ >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);
    }
}

size_t HttpServer::openConnections() {
    std::lock_guard lock(connectionsMutex_);
    return connections_.size();
}

void HttpServer::closeAllConnections() {
    std::lock_guard lock(connectionsMutex_);
    for (int sock : connections_)
        ::shutdown(sock, SHUT_RDWR);
}

void HttpServer::track(int sock, bool open) {
    std::lock_guard lock(connectionsMutex_);
    if (open)
        connections_.insert(sock);
    else
        connections_.erase(sock);
}

bool HttpServer::waitForRequest(int sock) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    while (true) {
        int n = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, keepAliveTimeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || fds[1].revents != 0 || draining_)
            return false;
        return true;
    }
}

bool HttpServer::process_and_close_socket(int sock) {
    // Accepted sockets inherit TCP_NODELAY on Linux but not everywhere; without it every
    // keep-alive answer waits on the peer's delayed ACK.
    setFlag(sock, IPPROTO_TCP, TCP_NODELAY);
    track(sock, true);
    SocketStream stream(sock, headerTimeoutMs, static_cast<int>(write_timeout_sec_ * 1000));
    size_t served = 0;
    while (!draining_) {
        if (!stream.hasBufferedInput() && !waitForRequest(sock))
            break;
        bool closeAfter = draining_ || ++served >= keep_alive_max_count_;
        bool closedByClient = false;
        beginRequest();
        bool ok = process_request(stream, closeAfter, closedByClient, nullptr);
        endRequest();
        if (!ok || closedByClient || closeAfter)
            break;
    }
    track(sock, false);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

} // namespace astrelo
