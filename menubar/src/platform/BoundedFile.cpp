#include "platform/BoundedFile.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<QByteArray> bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= maxBytes) {
        // The size may change while it is read: read one byte past the limit to notice.
        QByteArray read(qsizetype(std::min<qint64>(status.st_size, maxBytes) + 1), Qt::Uninitialized);
        qsizetype filled = 0;
        while (filled < read.size()) {
            const ssize_t n = ::read(fd, read.data() + filled, size_t(read.size() - filled));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    filled = -1;
                break;
            }
            filled += n;
        }
        if (filled >= 0 && filled <= maxBytes) {
            read.truncate(filled);
            bytes = std::move(read);
        }
    }
    ::close(fd);
    return bytes;
}
