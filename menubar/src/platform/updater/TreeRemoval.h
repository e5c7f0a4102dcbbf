#pragma once

#include <QByteArray>
#include <QString>

namespace TreeRemoval {

// Removes the entry `name` of the folder open as `folderFd`, and everything under it when it is a
// folder. Links are removed, never followed; a folder that its owner may not read, search or change
// (an archive's read-only folders) is opened up to its owner first. The walk goes by descriptor,
// one folder open at a time, so that neither depth nor paths longer than PATH_MAX stop it. A
// missing entry counts as removed. False, with the first reason in `error`, when anything stayed.
// Blocking: run it off the main thread for trees of any size.
bool removeAt(int folderFd, const QByteArray& name, QString* error = nullptr);

// The same for a path; only its last part is never followed.
bool remove(const QString& path, QString* error = nullptr);

} // namespace TreeRemoval
