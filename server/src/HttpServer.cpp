#include "HttpServer.h"

#include "HttpDate.h"
#include "RequestContext.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace astrelo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What a connection is doing, for the drain, the deadlines and the choice of whom to drop at
// the cap.
enum class Phase { Idle, Reading, Handling, Writing, Lingering };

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
// How often each thread looks for connections past their deadline.
constexpr auto sweepEvery = std::chrono::milliseconds(250);
// A connection starts with a small read buffer and grows it only for a long request head.
constexpr size_t initialBufferBytes = 2048;
constexpr size_t maxBufferBytes = HttpServer::maxHeaderBytes + 1024;
// A file is sent at most this much at a time before other connections get their turn.
constexpr size_t fileSliceBytes = 4 * 1024 * 1024;

// Request bodies are read and dropped as they arrive: no route reads one, and a client must
// not be able to make the server hold one.
struct DiscardBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            return net::buffer_size(buffers);
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };
};
using RequestParser = http::request_parser<DiscardBody>;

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
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return 400;
    return 0;
}

// Transfer codings we can read: chunked alone. Anything else (gzip, "chunked, identity", a
// misspelling) leaves the body's length unknown; reading on would take its bytes for the next
// request, so the request is refused instead (RFC 9112, 6.1).
bool transferCodingUnknown(const http::request_header<>& header) {
    auto range = header.equal_range(http::field::transfer_encoding);
    if (range.first == range.second)
        return false;
    size_t codings = 0;
    bool chunked = false;
    for (auto it = range.first; it != range.second; ++it) {
        for (auto coding : http::token_list(it->value())) {
            ++codings;
            chunked = beast::iequals(coding, "chunked");
        }
    }
    return codings != 1 || !chunked;
}

void appendNumber(std::string& out, std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A header value as it may go on the wire: no line breaks.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    for (char c : value)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    out.append("\r\n");
}

class Connection;

// One event loop and its thread's share of the connections.
struct Loop {
    net::io_context context{1};
    net::steady_timer sweepTimer{context};
    // Touched only on this loop's thread.
    std::vector<std::weak_ptr<Connection>> members;
};

} // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    // One event loop a thread, each connection on one of them for its whole life: a
    // connection's handlers never run at the same time, and no lock stands between them.
    explicit Impl(unsigned threadCount) : loops(makeLoops(threadCount)) {}
    static std::vector<std::unique_ptr<Loop>> makeLoops(unsigned threadCount) {
        std::vector<std::unique_ptr<Loop>> loops;
        for (unsigned i = 0; i < std::max(threadCount, 1u); ++i)
            loops.push_back(std::make_unique<Loop>());
        return loops;
    }
    std::vector<std::unique_ptr<Loop>> loops;
    size_t nextLoop = 0;
    tcp::acceptor acceptor{loops.front()->context};
    net::steady_timer retryTimer{loops.front()->context};
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    Handler handler;
    StreamFailure streamFailure;
    std::atomic<bool> draining{false};
    std::atomic<bool> stopped{false}; // the loops are being run out for good
    size_t connectionCap = maxConnections;

    mutable std::mutex mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    size_t evictionsPending = 0; // chosen to make room, not yet gone
    size_t peakConnections = 0;

    std::mutex threadsMutex;
    std::condition_variable threadsDone;
    unsigned threadsRunning = 0;
    std::vector<std::thread> threads;

    void accept();
    bool evictOne();
    void add(const std::shared_ptr<Connection>& connection);
    void remove(Connection* connection, bool evicted);
    std::vector<std::shared_ptr<Connection>> snapshot();
    void sweep(Loop& loop);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> server, Loop& loop)
        : server_(std::move(server)), loop_(loop), socket_(std::move(socket)) {
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        socket_.non_blocking(true, ec);
    }
    ~Connection() { server_->remove(this, evicted_); }

    void run() {
        net::post(loop_.context, [self = shared_from_this()] {
            self->loop_.members.push_back(self);
            self->process();
        });
    }
    // At the drain: a connection waiting for a request stops waiting. Its read may already
    // have taken in a request whose handler has not run yet; that one still gets its answer.
    void closeIfIdle() {
        net::post(loop_.context, [self = shared_from_this()] {
            if (self->phase_ == Phase::Idle && !self->closed_) {
                beast::error_code ec;
                self->socket_.cancel(ec);
            }
        });
    }
    void closeNow() {
        net::post(loop_.context, [self = shared_from_this()] { self->close(); });
    }

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return Clock::time_point(Clock::duration(since_.load())); }
    // True the first time only, so that two clients at the cap do not pick the same one.
    bool markEvicted() { return !evicted_.exchange(true); }
    bool evicted() const { return evicted_; }

    // On the loop's thread: ends the connection when its current step is overdue.
    void checkDeadline(Clock::time_point now) {
        if (!closed_ && now >= deadline_)
            close();
    }
    bool closed() const { return closed_; }

private:
    void setPhase(Phase phase, Clock::time_point now, Clock::duration allowed) {
        phase_ = phase;
        since_ = now.time_since_epoch().count();
        deadline_ = now + allowed;
    }

    // Bytes of a request already here: in our buffer or waiting in the socket.
    bool requestWaiting() {
        beast::error_code ec;
        return begin_ < end_ || socket_.available(ec) > 0;
    }

    // Reads, parses and answers for as long as there is input, then waits for more.
    void process() {
        while (!closed_) {
            if (!parser_) {
                if (begin_ == end_) {
                    waitForRequest();
                    return;
                }
                startRequest();
            }
            beast::error_code ec;
            begin_ += parser_->put(net::buffer(buffer_.data() + begin_, end_ - begin_), ec);
            if (ec == http::error::need_more)
                ec = {};
            if (ec) {
                refuse(refusalStatus(ec));
                return;
            }
            if (parser_->is_header_done() && !headerChecked_) {
                headerChecked_ = true;
                if (int status = checkHeader(); status != 0) {
                    refuse(status);
                    return;
                }
                if (!parser_->is_done()) {
                    deadline_ = Clock::now() + HttpServer::bodyTimeout;
                    // Only an HTTP/1.1 client knows to wait for it (RFC 9110, 10.1.1).
                    if (parser_->get().version() == 11 &&
                        beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
                        continueThenRead();
                        return;
                    }
                }
            }
            if (parser_->is_done()) {
                if (!answer(0))
                    return;
                continue;
            }
            if (!makeRoomToRead())
                return;
            read();
            return;
        }
    }

    void waitForRequest() {
        if (server_->draining && !requestWaiting()) {
            close();
            return;
        }
        begin_ = end_ = 0;
        // An idle connection holds no more than a small read buffer.
        if (buffer_.size() > initialBufferBytes) {
            buffer_.resize(initialBufferBytes);
            buffer_.shrink_to_fit();
        }
        if (buffer_.empty())
            buffer_.resize(initialBufferBytes);
        setPhase(Phase::Idle, Clock::now(), HttpServer::keepAliveTimeout);
        read();
    }

    void startRequest() {
        auto now = Clock::now();
        setPhase(Phase::Reading, now, HttpServer::headerTimeout);
        requestStart_ = now;
        headerChecked_ = false;
        parser_.emplace();
        parser_->header_limit(HttpServer::maxHeaderBytes);
        parser_->body_limit(HttpServer::maxBodyBytes);
        parser_->eager(true);
    }

    // Moves what is left to the front of the buffer, or grows it for a long request head.
    bool makeRoomToRead() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0) {
            std::copy(buffer_.begin() + begin_, buffer_.begin() + end_, buffer_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size()) {
            if (buffer_.size() >= maxBufferBytes) {
                // The parser refuses a head past its limit before this; a chunk line this long
                // is no request we can read.
                refuse(400);
                return false;
            }
            buffer_.resize(std::min(buffer_.size() * 2, maxBufferBytes));
        }
        return true;
    }

    void read() {
        socket_.async_read_some(net::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (self->closed_)
                                        return;
                                    if (ec == net::error::operation_aborted && self->server_->draining &&
                                        self->requestWaiting()) {
                                        self->read(); // sent before the drain: answered
                                        return;
                                    }
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->end_ += n;
                                    self->process();
                                });
    }

    // 0 when the head is one we can read on from; else the status that refuses it.
    int checkHeader() {
        const auto& header = parser_->get();
        if (transferCodingUnknown(header))
            return 501;
        return 0;
    }

    void continueThenRead() {
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        out_.assign(goOn);
        body_ = {};
        file_.reset();
        sent_ = 0;
        afterWrite_ = AfterWrite::ReadBody;
        setPhase(Phase::Writing, Clock::now(), HttpServer::writeTimeout);
        if (send())
            process();
    }

    // Routes the request (or dresses a refusal) and sends the answer. True when it went out
    // at once and the next request may be read; otherwise the connection carries on by itself.
    bool answer(int refusedStatus) {
        auto now = Clock::now();
        setPhase(Phase::Handling, now, std::chrono::hours(24));
        HttpRequest request;
        unsigned version = 11;
        bool keepAlive = false;
        // A refused request may have no more than its request line.
        const auto& req = parser_->get();
        request.method = std::string(req.method_string());
        auto target = std::string_view(req.target());
        auto question = target.find('?');
        request.path = decodePath(target.substr(0, question));
        if (question != std::string_view::npos)
            request.query = std::string(target.substr(question + 1));
        request.head = req.method() == http::verb::head;
        if (parser_->is_header_done()) {
            version = req.version();
            keepAlive = parser_->keep_alive();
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
        parser_.reset();

        writeHead(response, version, keepAlive);
        if (request.head) {
            body_ = {};
            file_.reset();
        } else if (response.file) {
            body_ = {};
            file_ = std::move(response.file);
        } else {
            file_.reset();
            ownBody_ = std::move(response.body);
            sharedBody_ = std::move(response.sharedBody);
            body_ = sharedBody_ ? std::string_view(*sharedBody_) : std::string_view(ownBody_);
        }
        sent_ = 0;
        fileSent_ = 0;
        afterWrite_ = keepAlive ? AfterWrite::NextRequest : refused ? AfterWrite::Linger : AfterWrite::Close;
        setPhase(Phase::Writing, Clock::now(), HttpServer::writeTimeout);
        return send();
    }

    void refuse(int status) {
        if (status == 0 || !parser_) {
            close();
            return;
        }
        if (answer(status))
            process();
    }

    void writeHead(const HttpResponse& response, unsigned version, bool keepAlive) {
        out_.clear();
        out_.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        appendNumber(out_, static_cast<std::uint64_t>(response.status));
        out_.push_back(' ');
        out_.append(std::string_view(http::obsolete_reason(static_cast<http::status>(response.status))));
        out_.append("\r\nDate: ");
        out_.append(httpDateNow());
        out_.append("\r\n");
        for (const auto& [name, value] : response.headers)
            appendHeader(out_, name, value);
        if (!response.contentType.empty())
            appendHeader(out_, "Content-Type", response.contentType);
        out_.append("Content-Length: ");
        appendNumber(out_, response.contentLength());
        out_.append("\r\n");
        if (!keepAlive)
            out_.append("Connection: close\r\n");
        else if (version == 10)
            out_.append("Connection: keep-alive\r\n");
        out_.append("\r\n");
    }

    // Writes what is pending as far as the socket takes it. True when all of it went out and
    // the next request may be read now; otherwise the connection carries on by itself once
    // the socket has room, or has been closed.
    bool send() {
        while (sent_ < out_.size() + body_.size()) {
            std::array<net::const_buffer, 2> pieces;
            if (sent_ < out_.size()) {
                pieces[0] = net::buffer(out_.data() + sent_, out_.size() - sent_);
                pieces[1] = net::buffer(body_.data(), body_.size());
            } else {
                size_t offset = sent_ - out_.size();
                pieces[0] = net::buffer(body_.data() + offset, body_.size() - offset);
            }
            beast::error_code ec;
            size_t n = socket_.write_some(pieces, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                waitForRoom();
                return false;
            }
            if (ec) {
                close();
                return false;
            }
            sent_ += n;
            madeProgress();
        }
        if (file_ && fileSent_ < file_->size && !sendFile())
            return false;
        return finishAnswer();
    }

    void madeProgress() {
        auto now = Clock::now();
        since_ = now.time_since_epoch().count();
        deadline_ = now + HttpServer::writeTimeout;
    }

    void waitForRoom() {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            if (self->closed_)
                return;
            if (ec) {
                self->close();
                return;
            }
            if (self->send())
                self->process();
        });
    }

    // Sends the file body from its descriptor. True when all of it went out.
    bool sendFile() {
        size_t sliceLeft = fileSliceBytes;
        while (fileSent_ < file_->size) {
            if (sliceLeft == 0) {
                // Let the thread's other connections have their turn.
                net::post(loop_.context, [self = shared_from_this()] {
                    if (!self->closed_ && self->send())
                        self->process();
                });
                return false;
            }
            size_t want = static_cast<size_t>(std::min<std::uint64_t>(file_->size - fileSent_, sliceLeft));
            ssize_t n = sendFilePiece(want);
            if (n > 0) {
                fileSent_ += static_cast<std::uint64_t>(n);
                sliceLeft -= std::min(sliceLeft, static_cast<size_t>(n));
                madeProgress();
                continue;
            }
            int error = n == 0 ? 0 : errno;
            if (n < 0 && error == EINTR)
                continue;
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                waitForRoom();
                return false;
            }
            // The file ended early (0) or could not be read; a peer gone away is no news.
            if (n == 0 || (error != EPIPE && error != ECONNRESET && error != ENOTCONN)) {
                if (server_->streamFailure)
                    server_->streamFailure(*file_, fileSent_, error);
            }
            close();
            return false;
        }
        return true;
    }

#ifdef __linux__
    ssize_t sendFilePiece(size_t want) {
        off_t offset = static_cast<off_t>(fileSent_);
        return ::sendfile(socket_.native_handle(), file_->file.get(), &offset, want);
    }
#else
    // Elsewhere: through a bounded buffer. A short write puts the rest back for the next try.
    ssize_t sendFilePiece(size_t want) {
        if (fileChunk_.empty())
            fileChunk_.resize(64 * 1024);
        want = std::min(want, fileChunk_.size());
        ssize_t got = ::pread(file_->file.get(), fileChunk_.data(), want, static_cast<off_t>(fileSent_));
        if (got <= 0)
            return got;
        return ::send(socket_.native_handle(), fileChunk_.data(), static_cast<size_t>(got), 0);
    }
    std::string fileChunk_;
#endif

    bool finishAnswer() {
        file_.reset();
        sharedBody_.reset();
        ownBody_.clear();
        body_ = {};
        switch (afterWrite_) {
        case AfterWrite::NextRequest:
            return true;
        case AfterWrite::ReadBody:
            setPhase(Phase::Reading, Clock::now(), HttpServer::bodyTimeout);
            return true;
        case AfterWrite::Linger:
            linger();
            return false;
        case AfterWrite::Close:
            close();
            return false;
        }
        return false;
    }

    void linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        lingerUntil_ = Clock::now() + lingerFor;
        parser_.reset();
        begin_ = end_ = 0;
        discard();
    }

    void discard() {
        auto now = Clock::now();
        if (now >= lingerUntil_ || lingered_ >= lingerMaxBytes) {
            close();
            return;
        }
        setPhase(Phase::Lingering, now, std::min<Clock::duration>(lingerReadTimeout, lingerUntil_ - now));
        socket_.async_read_some(net::buffer(buffer_.data(), buffer_.size()),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (self->closed_)
                                        return;
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->lingered_ += n;
                                    self->discard();
                                });
    }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        file_.reset();
        sharedBody_.reset();
    }

    enum class AfterWrite { NextRequest, ReadBody, Linger, Close };

    std::shared_ptr<HttpServer::Impl> server_;
    Loop& loop_;
    tcp::socket socket_;
    bool closed_ = false;
    std::string buffer_;
    size_t begin_ = 0, end_ = 0; // unparsed input in buffer_
    std::optional<RequestParser> parser_;
    bool headerChecked_ = false;
    // The answer being written: its head, then `body_` (one of the two owners below) or a file.
    std::string out_;
    std::string ownBody_;
    std::shared_ptr<const std::string> sharedBody_;
    std::string_view body_;
    std::shared_ptr<FileBody> file_;
    size_t sent_ = 0;
    std::uint64_t fileSent_ = 0;
    AfterWrite afterWrite_ = AfterWrite::Close;
    Clock::time_point requestStart_;
    Clock::time_point deadline_ = Clock::now() + HttpServer::keepAliveTimeout;
    Clock::time_point lingerUntil_;
    size_t lingered_ = 0;
    std::atomic<Phase> phase_{Phase::Idle};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
    std::atomic<bool> evicted_{false};
};

} // namespace

void HttpServer::Impl::accept() {
    auto& loop = *loops[nextLoop++ % loops.size()];
    acceptor.async_accept(loop.context, [self = shared_from_this(), &loop](beast::error_code ec,
                                                                          tcp::socket socket) {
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
            open = self->connections.size() - self->evictionsPending;
        }
        if (open >= self->connectionCap && !self->evictOne()) {
            // Nobody can make room: this client is turned away rather than the cap broken.
            beast::error_code ignored;
            socket.close(ignored);
            self->accept();
            return;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), self, loop);
        self->add(connection);
        connection->run();
        self->accept();
    });
}

bool HttpServer::Impl::evictOne() {
    // The longest wait: an idle keep-alive connection first, then a request coming slowly,
    // then an answer the client does not take. A request being handled is never dropped.
    std::shared_ptr<Connection> victim;
    auto rank = [](const Connection& c) {
        int order = c.phase() == Phase::Idle ? 0 : c.phase() == Phase::Lingering ? 1 : c.phase() == Phase::Reading ? 2 : 3;
        return std::make_pair(order, c.since());
    };
    for (auto& connection : snapshot()) {
        if (connection->phase() == Phase::Handling || connection->evicted())
            continue;
        if (!victim || rank(*connection) < rank(*victim))
            victim = connection;
    }
    if (!victim || !victim->markEvicted())
        return false;
    {
        std::lock_guard lock(mutex);
        ++evictionsPending;
    }
    victim->closeNow();
    return true;
}

void HttpServer::Impl::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    connections.emplace(connection.get(), connection);
    peakConnections = std::max(peakConnections, connections.size());
}

void HttpServer::Impl::remove(Connection* connection, bool evicted) {
    bool burstOver = false;
    {
        std::lock_guard lock(mutex);
        connections.erase(connection);
        if (evicted && evictionsPending > 0)
            --evictionsPending;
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

void HttpServer::Impl::sweep(Loop& loop) {
    if (stopped)
        return;
    auto now = Clock::now();
    auto& members = loop.members;
    size_t kept = 0;
    for (auto& weak : members) {
        auto connection = weak.lock();
        if (!connection || connection->closed())
            continue;
        connection->checkDeadline(now);
        if (!connection->closed())
            members[kept++] = std::move(weak);
    }
    members.resize(kept);
    loop.sweepTimer.expires_after(sweepEvery);
    loop.sweepTimer.async_wait([self = shared_from_this(), &loop](beast::error_code ec) {
        if (!ec && !self->stopped)
            self->sweep(loop);
    });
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
    impl_->stopped = true;
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->retryTimer.cancel();
    for (auto& loop : impl_->loops)
        loop->sweepTimer.cancel();
    for (auto& connection : impl_->snapshot())
        connection->closeNow();
    for (auto& loop : impl_->loops) {
        loop->context.restart();
        loop->context.run_for(std::chrono::seconds(1));
        loop->members.clear();
    }
}

unsigned HttpServer::threads() const {
    return static_cast<unsigned>(impl_->loops.size());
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

void HttpServer::start(Handler handler, StreamFailure onStreamFailure) {
    auto& impl = *impl_;
    impl.handler = std::move(handler);
    impl.streamFailure = std::move(onStreamFailure);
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
    for (auto& loop : impl.loops) {
        impl.work.push_back(net::make_work_guard(loop->context));
        net::post(loop->context, [self = impl_, loop = loop.get()] { self->sweep(*loop); });
    }
    net::post(impl.acceptor.get_executor(), [self = impl_] { self->accept(); });
    impl.threadsRunning = static_cast<unsigned>(impl.loops.size());
    for (auto& loop : impl.loops)
        impl.threads.emplace_back([self = impl_, loop = loop.get()] {
            for (;;) {
                try {
                    loop->context.run();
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
        loop->context.stop();
    std::unique_lock lock(impl_->threadsMutex);
    return impl_->threadsDone.wait_until(lock, deadline, [this] { return impl_->threadsRunning == 0; });
}

} // namespace astrelo
