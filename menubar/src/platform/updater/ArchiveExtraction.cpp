#include "platform/updater/ArchiveExtraction.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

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

bool isInside(const QString& canonicalRoot, const QString& canonicalPath) {
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + u'/');
}

// A chain of links can escape even when each one alone looks contained; resolve every link that
// landed and check where it really ends.
std::optional<QString> checkLinksOnDisk(const QString& root) {
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (!info.isSymLink())
            continue;
        const QString resolved = info.canonicalFilePath(); // empty for a dangling link
        const QString relative = QDir(root).relativeFilePath(info.filePath());
        if (resolved.isEmpty() ? !linkStaysInside(relative, info.symLinkTarget()) : !isInside(root, resolved))
            return QStringLiteral("the link %1 points outside the update").arg(relative);
    }
    return std::nullopt;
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

std::optional<QString> ArchiveExtraction::extractTarGz(const QString& archivePath,
                                                       const QString& destination) {
    // The secure-symlink check of the writer refuses links anywhere on the path, the root's own
    // path included, so the root is given without any.
    const QString root = QFileInfo(destination).canonicalFilePath();
    if (root.isEmpty())
        return QStringLiteral("the folder %1 does not exist").arg(destination);

    ReadArchive reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    WriteArchive writer(archive_write_disk_new(), &archive_write_free);
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    const QByteArray path = QFile::encodeName(archivePath);
    if (archive_read_open_filename(reader.get(), path.constData(), 64 * 1024) != ARCHIVE_OK)
        return QStringLiteral("the archive cannot be read (%1)").arg(errorOf(reader.get()));

    archive_entry* entry = nullptr;
    int entries = 0;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return QStringLiteral("the archive is damaged (%1)").arg(errorOf(reader.get()));

        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        if (!isContainedPath(name))
            return QStringLiteral("the entry %1 would land outside the update").arg(name);
        const mode_t type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const QString target = QString::fromUtf8(hardlink);
            if (!isContainedPath(target))
                return QStringLiteral("the link %1 points outside the update").arg(name);
            archive_entry_set_hardlink(entry, QFile::encodeName(root + u'/' + target).constData());
        } else if (type == AE_IFLNK) {
            if (!linkStaysInside(name, QString::fromUtf8(archive_entry_symlink(entry))))
                return QStringLiteral("the link %1 points outside the update").arg(name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return QStringLiteral("the entry %1 is not a file, folder or link").arg(name);
        }
        archive_entry_set_pathname(entry, QFile::encodeName(root + u'/' + name).constData());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return QStringLiteral("%1 cannot be written (%2)").arg(name, errorOf(writer.get()));
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r;
            while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return QStringLiteral("%1 cannot be written (%2)").arg(name, errorOf(writer.get()));
            }
            if (r != ARCHIVE_EOF)
                return QStringLiteral("the archive is damaged (%1)").arg(errorOf(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return QStringLiteral("%1 cannot be written (%2)").arg(name, errorOf(writer.get()));
        ++entries;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return QStringLiteral("the update cannot be written (%1)").arg(errorOf(writer.get()));
    if (entries == 0)
        return QStringLiteral("the archive is empty");
    return checkLinksOnDisk(root);
}
