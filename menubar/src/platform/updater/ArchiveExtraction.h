#pragma once

#include <QString>
#include <optional>

namespace ArchiveExtraction {

// Unpacks a gzip-compressed tar archive into an existing, empty folder. Refuses (and stops at) any
// entry with an absolute path or a ".." step, a link that points outside the folder, an entry
// written through a link, and anything but folders, files and links. Returns the reason on
// failure; the folder may then hold part of the archive and is the caller's to remove.
// Blocking: run it off the main thread.
std::optional<QString> extractTarGz(const QString& archivePath, const QString& destination);

// True when a relative path stays inside its root, read without touching the disk.
bool isContainedPath(const QString& relativePath);

} // namespace ArchiveExtraction
