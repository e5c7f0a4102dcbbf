#include "HttpServer.h"

#include "RequestContext.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace astrelo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What a connection is doing, for the drain and for choosing whom to drop at the cap.
enum class Phase { Idle, Reading, Busy };

// After refusing a request, the rest of what the client sends is read and dropped for a
// while, so that closing with unread input does not reset the connection before the client
// has read the answer.
constexpr auto lingerFor = std::chrono::seconds(3);
constexpr auto lingerReadTimeout = std::chrono::seconds(1);
constexpr size_t lingerMaxBytes = 64 * 1024 * 1024;
// Descriptors kept free of connections: the database, log and web files, the event loop.
constexpr size_t reservedDescriptors = 64;
constexpr size_t minConnections = 8;
constexpr size_t trimAfterPeak = 128;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a request target, percent-decoded; a malformed escape stays as it is.
std::string decodePath(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        int high, low;
        if (target[i] == '%' && i + 2 < target.size() && (high = hexValue(target[i + 1])) >= 0 &&
            (low = hexValue(target[i + 2])) >= 0) {
            path.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            path.push_back(target[i]);
        }
    }
    return path;
}

int refusalStatus(const beast::error_code& ec) {
    if (ec == http::error::body_limit)
        return 413;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return 431;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return 0;
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return 400;
    return 0;
}

class Connection;

} // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    // One event loop a thread, each connection on one of them for its whole life: a
    // connection's handlers never run at the same time, and no lock stands between them.
    explicit Impl(unsigned threadCount) : loops(makeLoops(threadCount)) {}
    static std::vector<std::unique_ptr<net::io_context>> makeLoops(unsigned threadCount) {
        std::vector<std::unique_ptr<net::io_context>> loops;
        for (unsigned i = 0; i < std::max(threadCount, 1u); ++i)
            loops.push_back(std::make_unique<net::io_context>(1));
        return loops;
    }
    std::vector<std::unique_ptr<net::io_context>> loops;
    size_t nextLoop = 0;
    tcp::acceptor acceptor{*loops.front()};
    net::steady_timer retryTimer{*loops.front()};
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    Handler handler;
    std::atomic<bool> draining{false};
    size_t connectionCap = maxConnections;

    mutable std::mutex mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    size_t peakConnections = 0;

    std::mutex threadsMutex;
    std::condition_variable threadsDone;
    unsigned threadsRunning = 0;
    std::vector<std::thread> threads;

    void accept();
    void evictOne();
    void add(const std::shared_ptr<Connection>& connection);
    void remove(Connection* connection);
    std::vector<std::shared_ptr<Connection>> snapshot();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> server)
        : server_(std::move(server)), stream_(std::move(socket)) {
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }
    ~Connection() { server_->remove(this); }

    void run() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
    }
    void closeIfIdle() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->phase_ == Phase::Idle)
                self->close();
        });
    }
    void closeNow() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return Clock::time_point(Clock::duration(since_.load())); }
    // True the first time only, so that two clients at the cap do not pick the same one.
    bool markEvicted() { return !evicted_.exchange(true); }
    bool evicted() const { return evicted_; }

private:
    void setPhase(Phase phase) {
        phase_ = phase;
        since_ = Clock::now().time_since_epoch().count();
    }

    void waitForRequest() {
        if (server_->draining) {
            close();
            return;
        }
        setPhase(Phase::Idle);
        if (buffer_.size() > 0) {
            readHeader();
            return;
        }
        // An idle connection holds no more than a small read buffer.
        buffer_.shrink_to_fit();
        stream_.expires_after(HttpServer::keepAliveTimeout);
        stream_.async_read_some(buffer_.prepare(512),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    void readHeader() {
        setPhase(Phase::Reading);
        requestStart_ = Clock::now();
        parser_.emplace();
        parser_->header_limit(HttpServer::maxHeaderBytes);
        parser_->body_limit(HttpServer::maxBodyBytes);
        // The whole header, however slowly it comes, within one deadline.
        stream_.expires_after(HttpServer::headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec)
                                        self->readFailed(ec);
                                    else
                                        self->headerRead();
                                });
    }

    void headerRead() {
        const auto& req = parser_->get();
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(HttpServer::writeTimeout);
            net::async_write(stream_, net::buffer(goOn.data(), goOn.size()),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec)
                                     self->close();
                                 else
                                     self->readBody();
                             });
            return;
        }
        readBody();
    }

    void readBody() {
        if (parser_->is_done()) {
            answer(0);
            return;
        }
        stream_.expires_after(HttpServer::bodyTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec)
                                 self->readFailed(ec);
                             else
                                 self->answer(0);
                         });
    }

    void readFailed(const beast::error_code& ec) {
        if (int status = refusalStatus(ec); status != 0)
            answer(status);
        else
            close();
    }

    // Routes the request (or dresses a refusal) and writes the answer.
    void answer(int refusedStatus) {
        setPhase(Phase::Busy);
        HttpRequest request;
        unsigned version = 11;
        bool keepAlive = false;
        // A refused request may have no more than its request line.
        const auto& req = parser_->get();
        request.method = std::string(req.method_string());
        request.path = decodePath(req.target());
        request.head = req.method() == http::verb::head;
        if (parser_->is_header_done()) {
            version = req.version();
            keepAlive = req.keep_alive();
        }
        if (refusedStatus == 0 && request.path.find('\0') != std::string::npos)
            refusedStatus = 400;
        request.refusedStatus = refusedStatus;
        bool refused = refusedStatus != 0;
        keepAlive = keepAlive && !refused && !server_->draining;

        HttpResponse response;
        beginRequest(requestStart_);
        try {
            server_->handler(request, response);
        } catch (...) {
            response = HttpResponse{};
            response.status = 500;
            response.setContent("An unexpected error occurred.\n", "text/plain; charset=utf-8");
        }
        endRequest();

        response_ = {};
        response_.version(version == 10 ? 10 : 11);
        response_.result(static_cast<unsigned>(response.status));
        for (auto& [name, value] : response.headers)
            response_.insert(name, value);
        if (!response.contentType.empty())
            response_.set(http::field::content_type, response.contentType);
        response_.content_length(response.body.size());
        if (!request.head)
            response_.body() = std::move(response.body);
        response_.keep_alive(keepAlive);
        parser_.reset();

        stream_.expires_after(HttpServer::writeTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keepAlive, refused](beast::error_code ec, size_t) {
                              self->response_ = {};
                              if (ec)
                                  self->close();
                              else if (keepAlive)
                                  self->waitForRequest();
                              else if (refused)
                                  self->linger();
                              else
                                  self->close();
                          });
    }

    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        lingerUntil_ = Clock::now() + lingerFor;
        buffer_.clear();
        discard();
    }

    void discard() {
        if (Clock::now() >= lingerUntil_ || lingered_ >= lingerMaxBytes) {
            close();
            return;
        }
        stream_.expires_after(lingerReadTimeout);
        stream_.async_read_some(buffer_.prepare(16 * 1024),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->lingered_ += n;
                                    self->discard();
                                });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    std::shared_ptr<HttpServer::Impl> server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{HttpServer::maxHeaderBytes + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    Clock::time_point requestStart_;
    Clock::time_point lingerUntil_;
    size_t lingered_ = 0;
    std::atomic<Phase> phase_{Phase::Idle};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
    std::atomic<bool> evicted_{false};
};

} // namespace

void HttpServer::Impl::accept() {
    auto& loop = *loops[nextLoop++ % loops.size()];
    acceptor.async_accept(loop, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !self->acceptor.is_open() || self->draining)
            return;
        if (ec) {
            // Out of descriptors: make room and try again shortly, rather than spin.
            if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space)
                self->evictOne();
            self->retryTimer.expires_after(std::chrono::milliseconds(50));
            self->retryTimer.async_wait([self](beast::error_code) { self->accept(); });
            return;
        }
        size_t open;
        {
            std::lock_guard lock(self->mutex);
            open = self->connections.size();
        }
        if (open >= self->connectionCap)
            self->evictOne();
        auto connection = std::make_shared<Connection>(std::move(socket), self);
        self->add(connection);
        connection->run();
        self->accept();
    });
}

void HttpServer::Impl::evictOne() {
    // The longest wait for a request to finish (an idle keep-alive connection before a slow
    // one); a request being answered is never dropped.
    std::shared_ptr<Connection> victim;
    auto rank = [](const Connection& c) {
        return std::make_pair(c.phase() == Phase::Idle ? 0 : 1, c.since());
    };
    for (auto& connection : snapshot()) {
        if (connection->phase() == Phase::Busy || connection->evicted())
            continue;
        if (!victim || rank(*connection) < rank(*victim))
            victim = connection;
    }
    if (victim && victim->markEvicted())
        victim->closeNow();
}

void HttpServer::Impl::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    connections.emplace(connection.get(), connection);
    peakConnections = std::max(peakConnections, connections.size());
}

void HttpServer::Impl::remove(Connection* connection) {
    bool burstOver = false;
    {
        std::lock_guard lock(mutex);
        connections.erase(connection);
        if (peakConnections >= trimAfterPeak && connections.size() * 4 <= peakConnections) {
            peakConnections = connections.size();
            burstOver = true;
        }
    }
#ifdef __GLIBC__
    // The allocator keeps what a burst of clients freed; hand it back once most are gone.
    if (burstOver)
        ::malloc_trim(0);
#endif
}

std::vector<std::shared_ptr<Connection>> HttpServer::Impl::snapshot() {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(mutex);
    open.reserve(connections.size());
    for (auto& [raw, weak] : connections)
        if (auto connection = weak.lock())
            open.push_back(std::move(connection));
    // The last reference to one of them may be dropped by the caller; never under the lock,
    // where its destructor would wait for it.
    return open;
}

HttpServer::HttpServer(unsigned threads) : impl_(std::make_shared<Impl>(threads)) {}

HttpServer::~HttpServer() {
    std::unique_lock lock(impl_->threadsMutex);
    bool finished = impl_->threadsRunning == 0;
    lock.unlock();
    for (auto& thread : impl_->threads)
        if (finished)
            thread.join();
        else
            thread.detach();
    if (!finished)
        return;
    // Handlers still queued on the stopped loops hold the server's state and their connections;
    // with the threads gone, run them out here, so that all of it is freed. Each one ends its
    // connection or the accept loop once the server is closed.
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->retryTimer.cancel();
    for (auto& connection : impl_->snapshot())
        connection->closeNow();
    for (auto& loop : impl_->loops) {
        loop->restart();
        loop->run_for(std::chrono::seconds(1));
    }
}

HttpServer::BindResult HttpServer::bindPort(int port) {
    BindResult result;
    auto tryBind = [&](const tcp::endpoint& endpoint) {
        beast::error_code ec;
        auto& acceptor = impl_->acceptor;
        if (acceptor.is_open())
            acceptor.close(ec);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6())
            acceptor.set_option(net::ip::v6_only(false), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        return ec ? ec.value() : 0;
    };
    auto v6port = static_cast<unsigned short>(port);
    int err = tryBind(tcp::endpoint(net::ip::address_v6::any(), v6port));
    if (err == 0) {
        result.ok = true;
        result.host = "::";
        return result;
    }
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL && err != ENOTSUP) {
        result.error = err;
        return result;
    }
    result.fallbackReason = err;
    err = tryBind(tcp::endpoint(net::ip::address_v4::any(), v6port));
    if (err == 0) {
        result.ok = true;
        result.host = "0.0.0.0";
    } else {
        result.error = err;
    }
    return result;
}

void HttpServer::start(Handler handler) {
    auto& impl = *impl_;
    impl.handler = std::move(handler);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Ask for room for the whole cap when the hard limit allows it.
        rlim_t wanted = maxConnections + reservedDescriptors;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        if (limit.rlim_cur != RLIM_INFINITY)
            impl.connectionCap = std::clamp<size_t>(
                limit.rlim_cur > reservedDescriptors ? limit.rlim_cur - reservedDescriptors : 0,
                minConnections, maxConnections);
    }
    for (auto& loop : impl.loops)
        impl.work.push_back(net::make_work_guard(*loop));
    net::post(impl.acceptor.get_executor(), [self = impl_] { self->accept(); });
    impl.threadsRunning = static_cast<unsigned>(impl.loops.size());
    for (auto& loop : impl.loops)
        impl.threads.emplace_back([self = impl_, loop = loop.get()] {
            for (;;) {
                try {
                    loop->run();
                    break;
                } catch (const std::exception&) {
                    // A handler threw past its own catch; keep serving the others.
                }
            }
            std::lock_guard lock(self->threadsMutex);
            --self->threadsRunning;
            self->threadsDone.notify_all();
        });
}

void HttpServer::beginDrain() {
    if (impl_->draining.exchange(true))
        return;
    net::post(impl_->acceptor.get_executor(), [self = impl_] {
        beast::error_code ec;
        self->acceptor.close(ec);
        self->retryTimer.cancel();
    });
    for (auto& connection : impl_->snapshot())
        connection->closeIfIdle();
}

size_t HttpServer::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

void HttpServer::closeAllConnections() {
    for (auto& connection : impl_->snapshot())
        connection->closeNow();
}

bool HttpServer::stop(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (openConnections() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    impl_->work.clear();
    for (auto& loop : impl_->loops)
        loop->stop();
    std::unique_lock lock(impl_->threadsMutex);
    return impl_->threadsDone.wait_until(lock, deadline, [this] { return impl_->threadsRunning == 0; });
}

} // namespace astrelo
