#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <vector>

class FileObjectWatcher;
class FolderEntryWatcher;

// Watches the agent's property list for every change of what the path reads as: writes to the
// file, and the file (or the symbolic link at the path, or the file the link names) deleted,
// renamed, replaced or created. A change of which file the path names is followed `rearmDelay`
// later: the watch starts again on whatever file is at the path then (the new file after an
// atomic replacement or a re-pointed link). With no file at the path, the folder that would hold
// it is still watched, so that a file that comes back is followed as well. Only cancel() ends it.
class PlistWatcher : public QObject {
    Q_OBJECT
public:
    PlistWatcher(QString path, std::chrono::milliseconds rearmDelay, QObject* parent = nullptr);
    ~PlistWatcher() override;

    // Watches the path now, in place of any earlier watch.
    void startWatchingPlist();
    // Ends every watch, until the next startWatchingPlist().
    void cancel();
    // A file at the path is watched.
    bool isArmed() const { return m_watcher != nullptr; }
    // The path is watched, with or without a file at it.
    bool isWatching() const { return !m_folders.empty(); }

signals:
    // At every event, and after every re-arm: a change made while unarmed raised no event.
    void changed();

private:
    void handlePlistEvent(int events);
    void cancelFileWatch();
    void watchFolders();
    void rearmSoon();

    QString m_path;
    std::unique_ptr<FileObjectWatcher> m_watcher;
    std::vector<std::unique_ptr<FolderEntryWatcher>> m_folders;
    QTimer m_rearm;
};
