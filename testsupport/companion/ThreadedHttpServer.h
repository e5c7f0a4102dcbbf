#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// An HTTP/1.1 server on 127.0.0.1 that answers on threads of its own, so that it can trickle,
// stream without end or answer nothing while the test's event loop runs the client. Each request
// goes to the handler, which writes the whole answer; the connection closes after it. Counts the
// bytes the client took. Stops every answer in progress when it goes.
class ThreadedHttpServer {
public:
    class Exchange {
    public:
        QString path;
        // Writes all of `bytes`; false once the client has gone or the server stops.
        bool send(const QByteArray& bytes) {
            qsizetype done = 0;
            while (done < bytes.size()) {
                if (m_server.m_stopping)
                    return false;
                pollfd ready{m_fd, POLLOUT, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (n <= 0)
                    return false;
                done += n;
                m_server.m_bytesSent += n;
            }
            return true;
        }
        // Waits about `ms` unless the server stops first; false when it stops.
        bool pause(int ms) {
            for (int waited = 0; waited < ms; waited += 10) {
                if (m_server.m_stopping)
                    return false;
                ::usleep(10000);
            }
            return !m_server.m_stopping;
        }
        // The status line and headers, with "Connection: close"; `headers` end each in "\r\n".
        bool head(int status, const QByteArray& headers = {}) {
            return send("HTTP/1.1 " + QByteArray::number(status) + " Status\r\n" + headers +
                        "Connection: close\r\n\r\n");
        }
        bool answer(int status, const QByteArray& body) {
            return head(status, "Content-Length: " + QByteArray::number(body.size()) + "\r\n") && send(body);
        }

    private:
        friend class ThreadedHttpServer;
        Exchange(ThreadedHttpServer& server, int fd) : m_server(server), m_fd(fd) {}
        ThreadedHttpServer& m_server;
        int m_fd;
    };
    using Handler = std::function<void(Exchange&)>;

    explicit ThreadedHttpServer(Handler handler) : m_handler(std::move(handler)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~ThreadedHttpServer() {
        m_stopping = true;
        if (m_acceptor.joinable())
            m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (std::thread& connection : m_connections)
            connection.join();
        ::close(m_listener);
    }
    ThreadedHttpServer(const ThreadedHttpServer&) = delete;
    ThreadedHttpServer& operator=(const ThreadedHttpServer&) = delete;

    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }
    qint64 bytesSent() const { return m_bytesSent; }
    int requests() const { return m_requests; }

private:
    void acceptLoop() {
        while (!m_stopping) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            ++m_requests;
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }
    void serve(int fd) {
        QByteArray request;
        while (!request.contains("\r\n\r\n") && request.size() < 65536 && !m_stopping) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0)
                request.append(buffer, n);
        }
        const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
        Exchange exchange(*this, fd);
        exchange.path = line.size() > 1 ? QString::fromUtf8(line[1]) : QString();
        m_handler(exchange);
        ::shutdown(fd, SHUT_WR);
    }

    Handler m_handler;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_bytesSent{0};
    std::atomic<int> m_requests{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::list<std::thread> m_connections;
};
