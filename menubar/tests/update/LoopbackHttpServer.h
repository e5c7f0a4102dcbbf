/*
 * Answers HTTP requests from the update tests over loopback, buffering each connection until the
 * blank line that ends the headers, then writing the canned reply and closing.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A tiny HTTP/1.1 server on 127.0.0.1, on the test's own event loop: one canned answer per path,
// 404 otherwise, one request per connection. Records the paths it was asked for.
class LoopbackHttpServer : public QObject {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
    };

    LoopbackHttpServer() {
        // Port 0 lets the system pick a free port; url() reads it back through serverPort().
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Parenting ties each socket to the server's lifetime; deleteLater frees it sooner
                // once the peer disconnects.
                socket->setParent(this);
                // Using the socket as context drops this connection when the socket is deleted.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url(const QString& path = QStringLiteral("/")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    void answer(const QString& path, int status, QByteArray body) {
        // A later answer for the same path replaces the earlier one.
        m_answers[path] = {status, std::move(body)};
    }
    const QStringList& requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket) {
        // operator[] creates an empty buffer on the first read, since a request may arrive in
        // pieces.
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // Any request body is never read; only the headers are awaited.
        if (!buffer.contains("\r\n\r\n"))
            return;
        // For "GET /feed.xml HTTP/1.1" the second word is "/feed.xml". A query string stays part
        // of the path and must match an answer key exactly.
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        // The buffer is dropped before replying because each connection carries one request.
        m_buffers.remove(socket);
        const QString path = requestLine.size() > 1 ? QString::fromUtf8(requestLine[1]) : QString();
        m_requests.append(path);
        const Answer answer = m_answers.value(path, Answer{404, "not found"});
        // The reason phrase is always "Status", whatever the code.
        QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Status\r\n";
        response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        // The client reads the body by Content-Length, and the close after it marks the end of the
        // exchange.
        response += "Connection: close\r\n\r\n";
        response += answer.body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QString, Answer> m_answers;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QStringList m_requests;
};
