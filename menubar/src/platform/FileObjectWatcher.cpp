#include "platform/FileObjectWatcher.h"
#include "platform/InotifyEvents.h"

#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

FileObjectWatcher::~FileObjectWatcher() {
    cancel();
}

std::unique_ptr<FileObjectWatcher> FileObjectWatcher::open(const QString& path, QObject* parent) {
    const QByteArray native = QFile::encodeName(path);
    const int fileFd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fileFd < 0)
        return nullptr;
    const int notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd < 0) {
        ::close(fileFd);
        return nullptr;
    }
    // Watching through the open descriptor pins the watch to the file opened, not to whatever
    // the path names later. Without /proc, the path itself is the next best thing.
    constexpr uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    const QByteArray byDescriptor = "/proc/self/fd/" + QByteArray::number(fileFd);
    if (::inotify_add_watch(notifyFd, byDescriptor.constData(), mask) < 0 &&
        ::inotify_add_watch(notifyFd, native.constData(), mask) < 0) {
        ::close(notifyFd);
        ::close(fileFd);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fileFd, &status) != 0) {
        ::close(notifyFd);
        ::close(fileFd);
        return nullptr;
    }
    auto watcher = std::make_unique<FileObjectWatcher>(parent);
    watcher->m_path = native;
    watcher->m_device = status.st_dev;
    watcher->m_inode = status.st_ino;
    watcher->m_fileFd = fileFd;
    watcher->m_notifyFd = notifyFd;
    watcher->m_notifier = new QSocketNotifier(notifyFd, QSocketNotifier::Read, watcher.get());
    connect(watcher->m_notifier, &QSocketNotifier::activated, watcher.get(), &FileObjectWatcher::readEvents);
    return watcher;
}

void FileObjectWatcher::cancel() {
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
    if (m_fileFd >= 0)
        ::close(m_fileFd);
    m_notifyFd = -1;
    m_fileFd = -1;
    m_pending = 0;
}

bool FileObjectWatcher::namesWatchedFile() const {
    struct stat status {};
    return ::stat(m_path.constData(), &status) == 0 && status.st_dev == m_device && status.st_ino == m_inode;
}

void FileObjectWatcher::readEvents() {
    int events = 0;
    readInotifyEvents(m_notifyFd, [&](const inotify_event& event) {
        if (event.mask & IN_MODIFY)
            events |= Write;
        if (event.mask & IN_MOVE_SELF)
            events |= Rename;
        if (event.mask & IN_DELETE_SELF)
            events |= Delete;
    });
    // The open descriptor keeps a removed file alive, so its removal shows only as a link going
    // away (an attribute change). A file with another name even keeps a link count above zero:
    // what tells is that the path names another file now, or none. A rename is not that: the
    // file goes on under its new name.
    if (!(events & Rename) && !namesWatchedFile())
        events |= Delete;
    if (events == 0)
        return;
    m_pending = events;
    emit eventsOccurred(events);
}
