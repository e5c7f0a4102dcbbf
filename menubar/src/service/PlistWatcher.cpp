#include "service/PlistWatcher.h"

#include "platform/FileObjectWatcher.h"

#include <QPointer>
#include <QTimer>

PlistWatcher::PlistWatcher(QString path, std::chrono::milliseconds rearmDelay, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_rearmDelay(rearmDelay) {}

PlistWatcher::~PlistWatcher() = default;

void PlistWatcher::startWatchingPlist() {
    cancel();
    std::unique_ptr<FileObjectWatcher> watcher = FileObjectWatcher::open(m_path);
    if (!watcher)
        return;
    connect(watcher.get(), &FileObjectWatcher::eventsOccurred, this,
            [this, source = QPointer<FileObjectWatcher>(watcher.get())] {
                handlePlistEvent(source && !source->isCancelled() ? source->pendingEvents() : 0);
            });
    m_watcher = std::move(watcher);
}

void PlistWatcher::cancel() {
    if (!m_watcher)
        return;
    m_watcher->cancel();
    // It may be delivering right now.
    m_watcher.release()->deleteLater();
}

void PlistWatcher::handlePlistEvent(int events) {
    emit changed();
    if (!(events & (FileObjectWatcher::Delete | FileObjectWatcher::Rename)))
        return;
    cancel();
    QTimer::singleShot(m_rearmDelay, this, [this] {
        startWatchingPlist();
        emit changed();
    });
}
