/*
 * Tidies the folder that holds the app after an update. restoreAppFolder moves a copy running
 * under the .previous name back to the app's name. clear puts back an app folder lost between a
 * swap's two renames, then removes the work folders, archives and .previous copies an install
 * leaves beside the app. Only entries owned by the effective user, and of the kind the install
 * makes, are touched, all through one descriptor for the parent folder.
 */
#include "platform/updater/UpdateLeftovers.h"

#include "platform/updater/TreeRemoval.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString previousSuffix = QStringLiteral(".previous");

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The entry's status without following a link; nothing when it is not there.
std::optional<struct stat> statusAt(int folderFd, const QByteArray& name) {
    struct stat status {};
    if (::fstatat(folderFd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return status;
}

// A link to a folder does not count, since the status was taken without following links.
bool isOwnFolder(const std::optional<struct stat>& status) {
    return status && S_ISDIR(status->st_mode) && status->st_uid == ::geteuid();
}

// A folder that cannot be listed yields an empty list, so clear then removes nothing. The entries
// . and .. are listed too, but never match a leftover name.
QStringList namesIn(int folderFd) {
    QStringList names;
    const int listing = ::dup(folderFd);
    DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!folder) {
        if (listing >= 0)
            ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(folder))
        names.append(QFile::decodeName(entry->d_name));
    ::closedir(folder);
    return names;
}

} // namespace

bool UpdateLeftovers::isLeftoverName(const QString& appName, const QString& name) {
    // For Foo.app, the names Foo.app.previous, .Foo.app-update-a1B2c3 and
    // .Foo.app-update-a1B2c3.tar.gz match; .Foo.app-update-a1B2 does not.
    if (name == appName + previousSuffix)
        return true;
    // QTemporaryDir and QTemporaryFile fill the six X of the install's templates with letters and digits.
    const QRegularExpression workName(QStringLiteral("^\\.%1-update-[A-Za-z0-9]{6}(\\.tar\\.gz)?$")
                                          .arg(QRegularExpression::escape(appName)));
    return workName.match(name).hasMatch();
}

QString UpdateLeftovers::restoreAppFolder(const QString& runningBundlePath) {
    if (!runningBundlePath.endsWith(previousSuffix))
        return runningBundlePath;
    const QString app = runningBundlePath.chopped(previousSuffix.size());
    struct stat status {};
    // An lstat failure other than ENOENT also leaves things alone, since it cannot tell whether
    // the app folder exists.
    if (::lstat(QFile::encodeName(app).constData(), &status) == 0 || errno != ENOENT)
        return runningBundlePath; // the app folder is there: this copy is the leftover
    // A running program's folder can be renamed: it keeps running from the same files.
    if (::rename(QFile::encodeName(runningBundlePath).constData(), QFile::encodeName(app).constData()) != 0)
        return runningBundlePath;
    return app;
}

UpdateLeftovers::Outcome UpdateLeftovers::clear(const QString& bundlePath) {
    Outcome outcome;
    const QFileInfo info(bundlePath);
    const QString appName = info.fileName();
    const int folderFd =
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        outcome.failures.append(info.absolutePath() + QStringLiteral(": ") + errnoText(errno));
        return outcome;
    }
    const QByteArray app = QFile::encodeName(appName);
    const QByteArray previous = QFile::encodeName(appName + previousSuffix);

    // Killed between the two renames of a swap: the replaced version is the only app there is.
    if (!statusAt(folderFd, app) && errno == ENOENT && isOwnFolder(statusAt(folderFd, previous))) {
        if (::renameat(folderFd, previous.constData(), folderFd, app.constData()) == 0)
            outcome.restored = true;
        else
            outcome.failures.append(appName + previousSuffix + QStringLiteral(": ") + errnoText(errno));
    }
    // Taken after the restore, so a .previous copy is removed only when a folder owned by this
    // user stands at the app name.
    const bool appThere = isOwnFolder(statusAt(folderFd, app));

    for (const QString& name : namesIn(folderFd)) {
        if (!isLeftoverName(appName, name))
            continue;
        const QByteArray encoded = QFile::encodeName(name);
        const auto status = statusAt(folderFd, encoded);
        // Entries of other users are left alone, as are entries gone since the listing.
        if (!status || status->st_uid != ::geteuid())
            continue;
        const bool archive = name.endsWith(QLatin1String(".tar.gz"));
        // A .previous entry is removed only as a folder beside a present app. An archive must be a
        // regular file, and any other work name must be a folder.
        const bool wanted = name.endsWith(previousSuffix) ? appThere && S_ISDIR(status->st_mode)
                            : archive                     ? S_ISREG(status->st_mode)
                                                          : S_ISDIR(status->st_mode);
        if (!wanted)
            continue; // links and whatever else the install never makes there
        QString error;
        // Removal goes through the parent descriptor by name, so the leftover itself is never
        // followed as a link.
        if (TreeRemoval::removeAt(folderFd, encoded, &error))
            outcome.removed.append(name);
        else
            outcome.failures.append(name + QStringLiteral(": ") + error);
    }
    ::close(folderFd);
    return outcome;
}
