#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

// Watches one name in a folder: reports when an entry of that name appears there, goes, or is
// moved in or out (whatever it is: a file, a symbolic link, a folder), and when the folder itself
// is removed or moved. What an entry holds, and writes to it, are not seen.
class FolderEntryWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~FolderEntryWatcher() override;

    // Starts watching `name` in `folder`; nothing when the folder cannot be watched (for example
    // because it does not exist).
    static std::unique_ptr<FolderEntryWatcher> open(const QString& folder, const QString& name,
                                                    QObject* parent = nullptr);

    // Stops the deliveries and closes the descriptor; safe inside a delivery.
    void cancel();
    bool isCancelled() const { return m_notifyFd < 0; }

signals:
    // The entry, or the folder, changed; one delivery for every change read at once.
    void entryChanged();

private:
    void readEvents();

    QByteArray m_name;
    int m_notifyFd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
