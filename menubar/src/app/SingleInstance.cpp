#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {

const QByteArray showPanelRequest = "show-panel\n";
const QByteArray shownAnswer = "shown\n";
constexpr int requestTimeLimitMs = 2000;

} // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), m_folder(folder), m_lock(folder + QStringLiteral("/Astrelo.lock")) {
    // The lock is as old as the companion's session, which can be weeks: only a dead owner makes
    // it stale, never its age.
    m_lock.setStaleLockTime(0);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

QString SingleInstance::runtimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockPath() const {
    return m_folder + QStringLiteral("/Astrelo.lock");
}

QString SingleInstance::socketPath() const {
    return m_folder + QStringLiteral("/Astrelo.socket");
}

bool SingleInstance::lockHeldBy(qint64 pid) {
    qint64 holder = 0;
    QString hostName;
    QString appName;
    return m_lock.getLockInfo(&holder, &hostName, &appName) && holder == pid;
}

bool SingleInstance::claim(qint64 predecessor, int waitMs) {
    QDir().mkpath(m_folder);
    bool locked = m_lock.tryLock(0);
    if (!locked && predecessor > 0 && m_lock.error() == QLockFile::LockFailedError) {
        // Only the copy that handed over is waited for; anyone else that holds the lock keeps it.
        if (lockHeldBy(predecessor))
            qInfo("Astrelo: waiting for the copy this one replaces (process %lld) to end", predecessor);
        const QDeadlineTimer deadline(waitMs);
        while (!locked && lockHeldBy(predecessor) && !deadline.hasExpired()) {
            QThread::msleep(25);
            locked = m_lock.tryLock(0);
        }
        if (!locked)
            locked = m_lock.tryLock(0); // gone between the last try and the look at the holder
    }
    if (!locked) {
        if (m_lock.error() == QLockFile::LockFailedError)
            return false;
        qWarning("Astrelo: no single-copy lock in %s", qPrintable(m_folder));
        return true;
    }
    // Holding the lock, any socket still there is a crashed copy's.
    QLocalServer::removeServer(socketPath());
    if (!m_server.listen(socketPath()))
        qWarning("Astrelo: cannot listen on %s: %s", qPrintable(socketPath()),
                 qPrintable(m_server.errorString()));
    return true;
}

bool SingleInstance::handOver(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // The first copy listens right after it takes the lock; a launch in between waits for it.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime()))) {
            socket.write(showPanelRequest);
            if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
                return false;
            while (!socket.canReadLine() && socket.waitForReadyRead(int(deadline.remainingTime()))) {
            }
            return socket.canReadLine() && socket.readLine() == shownAnswer;
        }
        QThread::msleep(20);
    }
    return false;
}

void SingleInstance::serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->setReadBufferSize(4096);
    // Another copy says one short line at once; a peer that says more, or nothing, is let go
    // rather than kept with its buffer and its descriptor for as long as it likes.
    const auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    QTimer::singleShot(requestTimeLimitMs, socket, drop);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, drop] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > showPanelRequest.size())
                drop();
            return;
        }
        if (socket->readLine() == showPanelRequest) {
            emit panelRequested();
            socket->write(shownAnswer);
        }
        socket->disconnectFromServer();
    });
}
