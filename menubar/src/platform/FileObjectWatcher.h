#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <sys/types.h>

class QSocketNotifier;

// Change events of one file, watched through a descriptor opened on it (the file keeps being
// watched across renames, as a descriptor would). Events: write, delete, rename. The file counts
// as deleted once the path no longer names it (same device and inode), whether it was removed or
// only lost this one of its names, as when another file is moved over a hard-linked one.
class FileObjectWatcher : public QObject {
    Q_OBJECT
public:
    enum Event { Write = 0x1, Delete = 0x2, Rename = 0x4 };
    using QObject::QObject;
    ~FileObjectWatcher() override;

    // Opens the file at the path and starts watching it; nothing when it cannot be opened (for
    // example because there is no file).
    static std::unique_ptr<FileObjectWatcher> open(const QString& path, QObject* parent = nullptr);

    // The events of the delivery in progress (or of the last one); 0 once cancelled.
    int pendingEvents() const { return m_pending; }
    // Stops the deliveries and closes the descriptors; safe inside a delivery.
    void cancel();
    bool isCancelled() const { return m_fileFd < 0; }

signals:
    // One delivery: every event read at once, as a set of Event flags.
    void eventsOccurred(int events);

private:
    void readEvents();
    // The path still names the file opened.
    bool namesWatchedFile() const;

    QByteArray m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int m_fileFd = -1;
    int m_notifyFd = -1;
    int m_pending = 0;
    QSocketNotifier* m_notifier = nullptr;
};
