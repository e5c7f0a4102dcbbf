#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

// Keeps the companion to one copy for each user. The first copy holds a lock in the user's runtime
// folder and listens on a local socket beside it; a later copy asks it to show its panel and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The lock and the socket live in folder, private to the user.
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);

    // Takes the lock and starts listening. False only when another live copy holds the lock; a lock
    // left by a copy that crashed is taken over. Where the folder cannot hold a lock, the companion
    // runs unguarded rather than not at all. When the copy holding the lock is `predecessor` (a
    // process id), the copy that started this one to take its place and ends right after, its end
    // is awaited, at most `waitMs`. Blocks: it runs before the event loop.
    bool claim(qint64 predecessor = 0, int waitMs = 0);
    // From a later copy: asks the copy that holds the lock to show its panel and waits, at most
    // timeoutMs, for it to say so. Blocks: it runs before the event loop, in a copy about to end.
    bool handOver(int timeoutMs = 1000);

    QString lockPath() const;
    QString socketPath() const;

    // The user's private runtime folder.
    static QString runtimeFolder();

signals:
    // Another launch of the companion asked for the panel.
    void panelRequested();

private:
    void serve(class QLocalSocket* socket);
    bool lockHeldBy(qint64 pid);

    QString m_folder;
    QLockFile m_lock;
    QLocalServer m_server;
};
