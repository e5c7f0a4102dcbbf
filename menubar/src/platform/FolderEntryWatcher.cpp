/*
 * Watches a folder with inotify and narrows its entry events to one name, emitting entryChanged
 * once per batch read. The folder's own removal or move, the watch ending, and a queue overflow
 * also count as changes. cancel() disables and releases the notifier before closing the
 * descriptor, and the destructor calls it as well.
 */
#include "platform/FolderEntryWatcher.h"
#include "platform/InotifyEvents.h"

#include <QFile>
#include <QSocketNotifier>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

FolderEntryWatcher::~FolderEntryWatcher() {
    cancel();
}

std::unique_ptr<FolderEntryWatcher> FolderEntryWatcher::open(const QString& folder, const QString& name,
                                                             QObject* parent) {
    const int notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd < 0)
        return nullptr;
    constexpr uint32_t mask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(notifyFd, QFile::encodeName(folder).constData(), mask) < 0) {
        ::close(notifyFd);
        return nullptr;
    }
    auto watcher = std::make_unique<FolderEntryWatcher>(parent);
    // The name is kept in the file system's encoding so it compares byte for byte with the names
    // in events.
    watcher->m_name = QFile::encodeName(name);
    watcher->m_notifyFd = notifyFd;
    watcher->m_notifier = new QSocketNotifier(notifyFd, QSocketNotifier::Read, watcher.get());
    connect(watcher->m_notifier, &QSocketNotifier::activated, watcher.get(), &FolderEntryWatcher::readEvents);
    return watcher;
}

void FolderEntryWatcher::cancel() {
    if (m_notifier) {
        m_notifier->setEnabled(false);
        // Deleted later rather than at once, because cancel may run inside this notifier's own
        // activated delivery.
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
    m_notifyFd = -1;
}

void FolderEntryWatcher::readEvents() {
    bool changed = false;
    readInotifyEvents(m_notifyFd, [&](const inotify_event& event) {
        // After an overflow, events were lost and the name may have changed unseen. IN_IGNORED
        // means the watch itself has ended.
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW))
            changed = true;
        // The name is padded with NULs to the record's length.
        else if (event.len > 0 && std::strcmp(event.name, m_name.constData()) == 0)
            changed = true;
    });
    if (changed)
        emit entryChanged();
}
