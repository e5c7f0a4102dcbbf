#include "service/PlistWatcher.h"

#include "platform/FileObjectWatcher.h"
#include "platform/FolderEntryWatcher.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

// Ends a watcher that may be delivering right now.
template <typename Watcher> void retire(std::unique_ptr<Watcher>& watcher) {
    if (!watcher)
        return;
    watcher->cancel();
    watcher.release()->deleteLater();
}

// The folder that holds `path` and the name in it, or, when that folder does not exist (yet), the
// nearest one above it that does and the name of the next folder down.
std::pair<QString, QString> nearestExistingFolder(const QString& path) {
    QFileInfo entry(path);
    for (;;) {
        const QString folder = entry.absolutePath();
        if (QFileInfo(folder).isDir() || folder == entry.absoluteFilePath())
            return {folder, entry.fileName()};
        entry = QFileInfo(folder);
    }
}

} // namespace

PlistWatcher::PlistWatcher(QString path, std::chrono::milliseconds rearmDelay, QObject* parent)
    : QObject(parent), m_path(std::move(path)) {
    m_rearm.setSingleShot(true);
    m_rearm.setInterval(rearmDelay);
    connect(&m_rearm, &QTimer::timeout, this, [this] {
        startWatchingPlist();
        emit changed();
    });
}

// Not inside a delivery of its own watchers: they go at once (a later deletion might find no event
// loop left to run it).
PlistWatcher::~PlistWatcher() = default;

void PlistWatcher::startWatchingPlist() {
    cancel();
    // The folders first: a change after this point is seen by one watch or the other.
    watchFolders();
    std::unique_ptr<FileObjectWatcher> watcher = FileObjectWatcher::open(m_path);
    if (!watcher)
        return;
    connect(watcher.get(), &FileObjectWatcher::eventsOccurred, this,
            [this, source = QPointer<FileObjectWatcher>(watcher.get())] {
                handlePlistEvent(source && !source->isCancelled() ? source->pendingEvents() : 0);
            });
    m_watcher = std::move(watcher);
}

// The folder of the path, for the entry there (a file or a link being created, deleted, renamed
// or re-pointed); when the entry is a link, also the folder of the file it names, for that file
// being replaced or coming back.
void PlistWatcher::watchFolders() {
    std::vector<std::pair<QString, QString>> places{nearestExistingFolder(m_path)};
    const QFileInfo entry(m_path);
    if (entry.isSymLink()) {
        // The file the link names in the end, through any further links, whether or not it exists.
        const QString target = QFileInfo(entry.symLinkTarget()).absoluteFilePath();
        const QString canonical = QFileInfo(target).canonicalFilePath();
        places.push_back(nearestExistingFolder(canonical.isEmpty() ? target : canonical));
    }
    for (const auto& [folder, name] : places) {
        std::unique_ptr<FolderEntryWatcher> watcher = FolderEntryWatcher::open(folder, name);
        if (!watcher)
            continue;
        connect(watcher.get(), &FolderEntryWatcher::entryChanged, this, &PlistWatcher::rearmSoon);
        m_folders.push_back(std::move(watcher));
    }
}

void PlistWatcher::cancel() {
    m_rearm.stop();
    cancelFileWatch();
    for (std::unique_ptr<FolderEntryWatcher>& folder : m_folders)
        retire(folder);
    m_folders.clear();
}

void PlistWatcher::cancelFileWatch() {
    retire(m_watcher);
}

void PlistWatcher::rearmSoon() {
    // Several events of one change (a delete and a create, a rename and the file's own delete)
    // make one re-arm, at the first one's delay.
    if (!m_rearm.isActive())
        m_rearm.start();
}

void PlistWatcher::handlePlistEvent(int events) {
    emit changed();
    if (!(events & (FileObjectWatcher::Delete | FileObjectWatcher::Rename)))
        return;
    cancelFileWatch();
    rearmSoon();
}
