#pragma once

#include <QString>
#include <optional>

namespace FolderSwap {

// Puts the folder at `replacement` in place of the folder at `installed`, which ends up at
// `replacement`'s old path. Both must be on the same file system. Where the system can exchange two
// names in one step it does; otherwise the installed folder is renamed aside first and put back
// when the second rename fails, so that an app folder is at `installed` at every moment but one
// and the old one is never lost. Returns the reason on failure, with both folders as they were.
std::optional<QString> exchange(const QString& installed, const QString& replacement);

} // namespace FolderSwap
