#include "platform/FileObjectWatcher.h"
#include "service/ServiceController.h"

#include <QPointer>
#include <QTimer>

void ServiceController::startWatchingPlist() {
    cancelPlistWatcher();
    std::unique_ptr<FileObjectWatcher> watcher = FileObjectWatcher::open(m_agentPlistPath);
    if (!watcher)
        return;
    connect(watcher.get(), &FileObjectWatcher::eventsOccurred, this,
            [this, source = QPointer<FileObjectWatcher>(watcher.get())] {
                handlePlistEvent(source && !source->isCancelled() ? source->pendingEvents() : 0);
            });
    m_plistWatcher = std::move(watcher);
}

void ServiceController::cancelPlistWatcher() {
    if (!m_plistWatcher)
        return;
    m_plistWatcher->cancel();
    // It may be delivering right now.
    m_plistWatcher.release()->deleteLater();
}

void ServiceController::handlePlistEvent(int events) {
    followAgentPort();
    if (!(events & (FileObjectWatcher::Delete | FileObjectWatcher::Rename)))
        return;
    cancelPlistWatcher();
    // Whatever is at the path by then is watched: the new file after an atomic replacement. Its
    // port is read again, since a change made while no watcher was armed raised no event.
    QTimer::singleShot(m_env.plistRearmDelay, this, [this] {
        startWatchingPlist();
        followAgentPort();
    });
}
