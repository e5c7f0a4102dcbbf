#pragma once

#include <QCoroTask>
#include <QMetaObject>

class QNetworkReply;

// Waits until a network reply has finished or has been destroyed unfinished, which is what
// becomes of every reply of a network access manager that goes away: QCoro's own wait never ends
// then, and the frame waiting on it would stay suspended for good. True when the reply finished;
// false when it is gone and must not be touched (nor deleted) again.
QCoro::Task<bool> replyFinished(QNetworkReply* reply);

// Aborts a reply as soon as more than maxBytes of its body wait to be read, for bodies that are
// kept whole: a sender that goes on without end is cut off rather than filling memory. Lives no
// longer than the wait on the reply.
class ReplyBodyLimit {
public:
    ReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes);
    ~ReplyBodyLimit();
    ReplyBodyLimit(const ReplyBodyLimit&) = delete;
    ReplyBodyLimit& operator=(const ReplyBodyLimit&) = delete;

    // Whether the body went past the limit, the reply's end included.
    bool exceeded() const;

private:
    QNetworkReply* m_reply;
    qint64 m_maxBytes;
    bool m_exceeded = false;
    QMetaObject::Connection m_connection;
};
