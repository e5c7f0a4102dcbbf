#include "platform/updater/ArchiveExtraction.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <climits>
#include <memory>
#include <unistd.h>

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The system gives up on a path after this many links; so does the check.
constexpr int maxLinkHops = 40;
// What is kept of an entry's permissions: no set-user-ID, set-group-ID or sticky bit, and no write
// for group or others.
constexpr mode_t installedPermissions = 0755;

QString errorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// Where a link's target lands, relative to the root, read lexically from the link's own folder.
bool linkStaysInside(const QString& entryPath, const QString& target) {
    if (target.isEmpty() || target.startsWith(u'/'))
        return false;
    QStringList stack = entryPath.split(u'/', Qt::SkipEmptyParts);
    if (!stack.isEmpty())
        stack.removeLast();
    for (const QString& step : target.split(u'/', Qt::SkipEmptyParts)) {
        if (step == u".")
            continue;
        if (step == u"..") {
            if (stack.isEmpty())
                return false;
            stack.removeLast();
        } else {
            stack.append(step);
        }
    }
    return true;
}

// The target of the link at path as written; nothing when there is no link there.
std::optional<QString> readLink(const QString& path) {
    QByteArray target(PATH_MAX, '\0');
    const ssize_t size =
        ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    if (size < 0)
        return std::nullopt;
    target.truncate(size);
    return QFile::decodeName(target);
}

// Follows the link at `relative` one step at a time, as the system resolves a path, and says whether
// every step stays under root. A step that names nothing on disk is taken as written: nothing there
// can redirect it yet. The folder walked through never holds a link, so ".." is exact.
bool linkResolvesInside(const QString& root, const QString& relative) {
    QStringList walked = relative.split(u'/', Qt::SkipEmptyParts);
    QStringList pending{walked.takeLast()};
    int hops = -1; // the link itself is the first hop
    while (!pending.isEmpty()) {
        const QString step = pending.takeFirst();
        if (step == u".")
            continue;
        if (step == u"..") {
            if (walked.isEmpty())
                return false;
            walked.removeLast();
            continue;
        }
        const QString path = root + u'/' + QStringList(walked + QStringList{step}).join(u'/');
        const auto target = readLink(path);
        if (!target) {
            walked.append(step);
            continue;
        }
        if (++hops >= maxLinkHops || target->isEmpty() || target->startsWith(u'/'))
            return false;
        pending = target->split(u'/', Qt::SkipEmptyParts) + pending;
    }
    return true;
}

} // namespace

bool ArchiveExtraction::isContainedPath(const QString& relativePath) {
    if (relativePath.isEmpty() || relativePath.startsWith(u'/'))
        return false;
    for (const QString& step : relativePath.split(u'/', Qt::SkipEmptyParts)) {
        if (step == u"..")
            return false;
    }
    return true;
}

std::optional<QString> ArchiveExtraction::linkLeaving(const QString& root) {
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            continue;
        const QString relative = base.relativeFilePath(it.filePath());
        if (!linkResolvesInside(root, relative))
            return relative;
    }
    return std::nullopt;
}

std::optional<ArchiveExtraction::Failure> ArchiveExtraction::extractTarGz(const QString& archivePath,
                                                                          const QString& destination,
                                                                          const UpdateLimits& limits) {
    // The secure-symlink check of the writer refuses links anywhere on the path, the root's own
    // path included, so the root is given without any.
    const QString root = QFileInfo(destination).canonicalFilePath();
    if (root.isEmpty())
        return Failure{QStringLiteral("the folder %1 does not exist").arg(destination)};

    ReadArchive reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    WriteArchive writer(archive_write_disk_new(), &archive_write_free);
    // Entries are written at absolute paths under the root, so the writer's own refusal of absolute
    // paths cannot be used: every entry's path is checked before it is written instead.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    const QByteArray path = QFile::encodeName(archivePath);
    if (archive_read_open_filename(reader.get(), path.constData(), 64 * 1024) != ARCHIVE_OK)
        return Failure{QStringLiteral("the archive cannot be read (%1)").arg(errorOf(reader.get()))};

    const auto tooManyEntries = [&] {
        return Failure{
            QStringLiteral("it holds more than %1 files, folders and links").arg(limits.maxEntries), true};
    };
    const auto tooManyBytes = [&] {
        return Failure{QStringLiteral("it unpacks to more than %1").arg(sizeText(limits.maxUnpackedBytes)),
                       true};
    };

    archive_entry* entry = nullptr;
    qint64 entries = 0;
    qint64 unpackedBytes = 0;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return Failure{QStringLiteral("the archive is damaged (%1)").arg(errorOf(reader.get()))};
        if (++entries > limits.maxEntries)
            return tooManyEntries();

        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        if (!isContainedPath(name))
            return Failure{QStringLiteral("the entry %1 would land outside the update").arg(name)};
        const mode_t type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const QString target = QString::fromUtf8(hardlink);
            if (!isContainedPath(target))
                return Failure{QStringLiteral("the link %1 points outside the update").arg(name)};
            archive_entry_set_hardlink(entry, QFile::encodeName(root + u'/' + target).constData());
        } else if (type == AE_IFLNK) {
            if (!linkStaysInside(name, QString::fromUtf8(archive_entry_symlink(entry))))
                return Failure{QStringLiteral("the link %1 points outside the update").arg(name)};
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Failure{QStringLiteral("the entry %1 is not a file, folder or link").arg(name)};
        }
        // A declared size past the limit is refused before anything of it is written.
        if (archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) > limits.maxUnpackedBytes - unpackedBytes)
            return tooManyBytes();
        archive_entry_set_pathname(entry, QFile::encodeName(root + u'/' + name).constData());
        // As a umask of 022 would: another user must not be able to change the app's program.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & installedPermissions);

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return Failure{QStringLiteral("%1 cannot be written (%2)").arg(name, errorOf(writer.get()))};
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            qint64 extent = 0; // what the entry fills on disk so far, holes included
            int r;
            while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                extent = std::max(extent, qint64(offset) + qint64(size));
                if (extent > limits.maxUnpackedBytes - unpackedBytes)
                    return tooManyBytes();
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return Failure{
                        QStringLiteral("%1 cannot be written (%2)").arg(name, errorOf(writer.get()))};
            }
            if (r != ARCHIVE_EOF)
                return Failure{QStringLiteral("the archive is damaged (%1)").arg(errorOf(reader.get()))};
            unpackedBytes += extent;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return Failure{QStringLiteral("%1 cannot be written (%2)").arg(name, errorOf(writer.get()))};
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return Failure{QStringLiteral("the update cannot be written (%1)").arg(errorOf(writer.get()))};
    if (entries == 0)
        return Failure{QStringLiteral("the archive is empty")};
    // A chain of links can escape even when each one alone looks contained.
    if (const auto link = linkLeaving(root))
        return Failure{QStringLiteral("the link %1 points outside the update").arg(*link)};
    return std::nullopt;
}
