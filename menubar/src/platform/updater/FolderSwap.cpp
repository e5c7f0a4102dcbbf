/*
 * Swaps the installed folder with its replacement. It prefers a one-step exchange, renameat2 on
 * Linux and renamex_np on macOS. When the file system lacks one, it falls back to three renames
 * through a ".previous" name beside the installed folder. On success the replacement path holds
 * the old version.
 */
#include "platform/updater/FolderSwap.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#if defined(__APPLE__)
#include <stdio.h>
#endif

namespace {

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool exchangeInOneStep(const QByteArray& a, const QByteArray& b, int& error) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0)
        return true;
#elif defined(__APPLE__) && defined(RENAME_SWAP)
    if (::renamex_np(a.constData(), b.constData(), RENAME_SWAP) == 0)
        return true;
#else
    // With no exchange call on this platform, ENOSYS sends the caller into the rename fallback.
    errno = ENOSYS;
#endif
    error = errno;
    return false;
}

} // namespace

std::optional<QString> FolderSwap::exchange(const QString& installed, const QString& replacement) {
    // The replacement must already exist as a folder; otherwise nothing is touched.
    if (!QFileInfo(replacement).isDir())
        return QStringLiteral("the new version is missing");
    const QByteArray installedPath = QFile::encodeName(installed);
    const QByteArray replacementPath = QFile::encodeName(replacement);
    int error = 0;
    if (exchangeInOneStep(installedPath, replacementPath, error))
        return std::nullopt;
    // Only a file system without the one-step exchange falls through to two renames.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return errnoText(error);

    const QByteArray aside = QFile::encodeName(installed + QStringLiteral(".previous"));
    // If this first rename fails, nothing has moved yet.
    if (::rename(installedPath.constData(), aside.constData()) != 0)
        return errnoText(errno);
    if (::rename(replacementPath.constData(), installedPath.constData()) != 0) {
        const int renameError = errno;
        ::rename(aside.constData(), installedPath.constData());
        return errnoText(renameError);
    }
    // The new version is in place; should this last rename fail, the old copy stays beside it.
    ::rename(aside.constData(), replacementPath.constData());
    return std::nullopt;
}
