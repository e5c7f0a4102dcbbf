/*
 * Gives a folder only this user can enter: `base` itself when it qualifies, else `name` inside it,
 * made with mode 0700 and then checked again.
 */
#include "platform/PrivateFolder.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat keeps a link to a folder from passing S_ISDIR, and the 077 mask demands no group or other
// bits.
bool isPrivate(const QString& path, uid_t user) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == user && (info.st_mode & 077) == 0;
}

} // namespace

std::optional<QString> privateFolder(const QString& base, const QString& name, QString* error) {
    const uid_t user = ::geteuid();
    if (isPrivate(base, user))
        return base;
    const QString folder = base + u'/' + name;
    // An existing folder (EEXIST) is not an error here; the check below decides whether it is
    // accepted.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    if (!isPrivate(folder, user)) {
        if (error)
            *error = folder + QStringLiteral(" is not a folder of your own that only you can open");
        return std::nullopt;
    }
    return folder;
}
