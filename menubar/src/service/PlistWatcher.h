#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class FileObjectWatcher;

// Watches the agent's property list for writes, deletes and renames. A delete or rename ends the
// watch; `rearmDelay` later it starts again on whatever file is at the path then (the new file
// after an atomic replacement), or stays unarmed when there is none. Unarmed, it sees nothing
// until startWatchingPlist() is called again.
class PlistWatcher : public QObject {
    Q_OBJECT
public:
    PlistWatcher(QString path, std::chrono::milliseconds rearmDelay, QObject* parent = nullptr);
    ~PlistWatcher() override;

    // Watches the file at the path now, in place of any earlier watch; unarmed when there is none.
    void startWatchingPlist();
    void cancel();
    bool isArmed() const { return m_watcher != nullptr; }

signals:
    // At every event, and after every re-arm: a change made while unarmed raised no event.
    void changed();

private:
    void handlePlistEvent(int events);

    QString m_path;
    std::chrono::milliseconds m_rearmDelay;
    std::unique_ptr<FileObjectWatcher> m_watcher;
};
