#pragma once

#include "platform/updater/UpdateLimits.h"

#include <QString>
#include <optional>

namespace ArchiveExtraction {

struct Failure {
    QString reason;
    bool overLimit = false; // the archive holds more than the limits allow
};

// Unpacks a gzip-compressed tar archive into an existing, empty folder. Refuses (and stops at) any
// entry with an absolute path or a ".." step, a link that resolves outside the folder, an entry
// written through a link, anything but folders, files and links, and an archive past the entry or
// byte limit. Set-user-ID, set-group-ID and sticky bits are dropped, and so is write permission for
// group and others. Returns the reason on
// failure; the folder may then hold part of the archive and is the caller's to remove.
// Blocking: run it off the main thread.
std::optional<Failure> extractTarGz(const QString& archivePath, const QString& destination,
                                    const UpdateLimits& limits);

// The first link under `root` (as a path relative to it) that, followed as the system would follow
// it, leaves `root` or never ends; nothing when every link stays inside.
std::optional<QString> linkLeaving(const QString& root);

// True when a relative path stays inside its root, read without touching the disk.
bool isContainedPath(const QString& relativePath);

} // namespace ArchiveExtraction
