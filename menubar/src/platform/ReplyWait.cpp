#include "platform/ReplyWait.h"

#include <QNetworkReply>
#include <coroutine>

namespace {

// Both connections are direct, so that a reply destroyed with its manager resumes the waiting
// coroutine before the manager's owner has finished going.
struct ReplyEnd {
    QNetworkReply* reply;
    QMetaObject::Connection* finished;
    QMetaObject::Connection* destroyed;
    bool* gone;

    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) const {
        const auto end = [*this, waiting](bool replyGone) {
            QObject::disconnect(*finished);
            QObject::disconnect(*destroyed);
            *gone = replyGone;
            waiting.resume();
        };
        *finished = QObject::connect(reply, &QNetworkReply::finished, [end] { end(false); });
        *destroyed = QObject::connect(reply, &QObject::destroyed, [end] { end(true); });
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<bool> replyFinished(QNetworkReply* reply) {
    QMetaObject::Connection finished;
    QMetaObject::Connection destroyed;
    bool gone = false;
    co_await ReplyEnd{reply, &finished, &destroyed, &gone};
    co_return !gone;
}

ReplyBodyLimit::ReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes) : m_reply(reply), m_maxBytes(maxBytes) {
    m_connection = QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] {
        if (!m_exceeded && m_reply->bytesAvailable() > m_maxBytes) {
            m_exceeded = true;
            m_reply->abort();
        }
    });
}

ReplyBodyLimit::~ReplyBodyLimit() {
    QObject::disconnect(m_connection);
}

bool ReplyBodyLimit::exceeded() const {
    // Only asked once the reply has finished and while it still exists.
    return m_exceeded || m_reply->bytesAvailable() > m_maxBytes;
}
