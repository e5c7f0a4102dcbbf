/*
 * Reads a file through a raw descriptor so its kind is checked before any read. The open does not
 * wait on a FIFO, fstat turns away anything but a regular file or one already over the limit, and
 * a bounded loop reads the rest. The descriptor is closed once on every path after a successful
 * open, and each failure carries its reason to `why`.
 */
#include "platform/BoundedFile.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString sizeText(qint64 bytes) {
    // Picks the largest unit that divides evenly: 1048576 gives "1 MiB", 2048 gives "2 KiB", and
    // 1536 gives "1536 bytes".
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes >= (1 << 10) && bytes % (1 << 10) == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString errorText(int error) {
    return error == ENOENT ? QStringLiteral("it does not exist") : QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes, QString* why) {
    const auto fail = [why](const QString& reason) -> std::optional<QByteArray> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(errorText(errno));
    struct stat status {};
    std::optional<QByteArray> bytes;
    QString reason;
    if (::fstat(fd, &status) != 0) {
        reason = errorText(errno);
    } else if (!S_ISREG(status.st_mode)) {
        reason = QStringLiteral("it is not a regular file");
    } else if (status.st_size > maxBytes) {
        reason = QStringLiteral("it is larger than %1").arg(sizeText(maxBytes));
    } else {
        // The size may change while it is read: read one byte past the limit to notice.
        QByteArray read(qsizetype(std::min<qint64>(status.st_size, maxBytes) + 1), Qt::Uninitialized);
        qsizetype filled = 0;
        while (filled < read.size()) {
            const ssize_t n = ::read(fd, read.data() + filled, size_t(read.size() - filled));
            // A read cut short by a signal is simply retried.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0) {
                    reason = errorText(errno);
                    // -1 marks a failed read so that neither check below keeps the partial bytes.
                    filled = -1;
                }
                break;
            }
            filled += n;
        }
        // This can only happen when st_size equalled maxBytes and more arrived, filling the
        // maxBytes + 1 buffer.
        if (filled > maxBytes)
            reason = QStringLiteral("it is larger than %1").arg(sizeText(maxBytes));
        if (filled >= 0 && filled <= maxBytes) {
            read.truncate(filled);
            bytes = std::move(read);
        }
    }
    ::close(fd);
    // Every path that leaves bytes empty has set reason.
    if (!bytes)
        return fail(reason);
    return bytes;
}
