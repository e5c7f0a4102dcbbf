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
