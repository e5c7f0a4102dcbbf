/*
 * Finds the last part of a log file without following links planted by others. openLogFile walks
 * the path one name at a time from a folder descriptor, and Descriptor closes each descriptor it
 * holds. readLogTail reads up to four leading bytes to spot a byte-order mark, then sends UTF-16
 * and UTF-32 files to markedTail and every other file to utf8Tail. readLogTails runs readLogTail
 * for each path on a pool thread.
 */
#include "platform/LogTail.h"

#include "platform/OffThread.h"

#include <QFile>
#include <QStringConverter>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Counted across the whole walk in openLogFile, so the 41st link met refuses the path.
constexpr int maxLinksFollowed = 40;
// utf8Tail reads at most this much per pread pass, so the default 256 KiB cap takes at most four
// blocks.
constexpr qsizetype blockSize = 64 * 1024;

#if defined(O_PATH)
// The descriptor only serves as a base for the *at calls and fstat, and close-on-exec keeps it out
// of child programs.
constexpr int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int folderFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Sole owner of one descriptor, with -1 meaning none; reset closes the old descriptor before
// taking the new one, and release hands it out unclosed.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Someone besides the user and root can add, remove or replace names in the folder.
bool isShared(const struct stat& folder, uid_t user) {
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != user && folder.st_uid != 0);
}

// Empty names and "." are dropped, so "/var//log/./x" gives var, log, x; a deque lets a link's
// target names be put in front of the rest.
std::deque<QByteArray> namesOf(const QByteArray& path) {
    std::deque<QByteArray> names;
    for (const QByteArray& name : path.split('/'))
        if (!name.isEmpty() && name != ".")
            names.push_back(name);
    return names;
}

// A target that fills the whole PATH_MAX buffer may have been cut short, so it is refused along
// with empty targets and errors.
std::optional<QByteArray> linkTarget(int folder, const QByteArray& name) {
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(folder, name.constData(), target.data(), target.size());
    if (length <= 0 || length >= target.size())
        return std::nullopt;
    target.truncate(length);
    return target;
}

// Opens the log file one name at a time, so that the folder holding each name is known when the
// name is looked at (see readLogTail). Non-blocking, so that a FIFO does not wait for a writer.
int openLogFile(const QByteArray& path) {
    const uid_t user = ::geteuid();
    std::deque<QByteArray> names = namesOf(path);
    // An empty path leaves no names, so the loop never runs and the result is -1.
    Descriptor folder(::open(path.startsWith('/') ? "/" : ".", folderFlags));
    int linksFollowed = 0;
    while (folder.get() >= 0 && !names.empty()) {
        const QByteArray name = names.front();
        names.pop_front();
        struct stat here {};
        struct stat entry {};
        if (::fstat(folder.get(), &here) != 0 ||
            ::fstatat(folder.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        const bool shared = isShared(here, user);
        // In a shared folder a link is refused; elsewhere its target's names go in front, so a
        // relative target resolves from the current folder and an absolute one from the root.
        if (S_ISLNK(entry.st_mode)) {
            if (shared || ++linksFollowed > maxLinksFollowed)
                return -1;
            const std::optional<QByteArray> target = linkTarget(folder.get(), name);
            if (!target)
                return -1;
            if (target->startsWith('/'))
                folder.reset(::open("/", folderFlags));
            std::deque<QByteArray> rest = namesOf(*target);
            names.insert(names.begin(), rest.begin(), rest.end());
            continue;
        }
        if (!names.empty()) {
            // O_NOFOLLOW makes openat fail, rather than follow, when a link has replaced the
            // folder since the fstatat above.
            folder.reset(::openat(folder.get(), name.constData(), folderFlags | O_NOFOLLOW));
            continue;
        }
        Descriptor file(
            ::openat(folder.get(), name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // The checks run on the opened descriptor, not the path, so they see what was actually
        // opened; FIFOs, devices and folders are refused.
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return -1;
        // One link only, so a second name made in a shared folder for another file is refused.
        if (shared && (info.st_uid != user || info.st_nlink != 1))
            return -1;
        return file.release();
    }
    return -1;
}

// Retries on EINTR; a zero read means the file ended before `size` bytes, which counts as failure.
bool readAt(int fd, char* into, qsizetype size, qint64 offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, into, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false; // an error, or the file shrank under us
        into += got;
        size -= got;
        offset += got;
    }
    return true;
}

qsizetype byteOrderMarkSize(QStringConverter::Encoding encoding) {
    switch (encoding) {
    case QStringConverter::Utf8:
        return 3;
    case QStringConverter::Utf16:
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return 2;
    case QStringConverter::Utf32:
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return 4;
    default:
        return 0;
    }
}

// The last bytes of a UTF-8 (or unmarked) file, searched backwards for line feeds.
std::optional<QByteArray> utf8Tail(int fd, qint64 size, const LogTailLimits& limits) {
    // Example: size 1,000,000 and maxBytes 262,144 give floor 737,856; an empty file skips the
    // loop and returns an empty array.
    const qint64 floor = std::max<qint64>(0, size - limits.maxBytes);
    std::vector<QByteArray> blocks; // from the end backwards
    qint64 start = floor;
    qsizetype lineFeeds = 0;
    bool found = false;
    for (qint64 end = size; end > floor && !found;) {
        const qint64 begin = std::max(floor, end - blockSize);
        QByteArray block(end - begin, Qt::Uninitialized);
        if (!readAt(fd, block.data(), block.size(), begin))
            return std::nullopt;
        for (qsizetype i = block.size() - 1; i >= 0; --i) {
            // A line feed at the very end of the file counts as the first one.
            if (block[i] == '\n' && ++lineFeeds == limits.lineFeeds) {
                start = begin + i + 1;
                found = true;
                break;
            }
        }
        blocks.push_back(std::move(block));
        end = begin;
    }
    QByteArray bytes;
    bytes.reserve(size - start);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        bytes += *it;
    // Drops the bytes of the oldest block that lie before `start`, i.e. up to and including the
    // line feed found.
    bytes.remove(0, bytes.size() - (size - start));
    // Cut off at the cap: a character split there would show as a replacement character.
    if (!found && start > 0) {
        qsizetype skip = 0;
        // A UTF-8 character has at most three continuation bytes (10xxxxxx), so no more than three
        // are skipped.
        while (skip < 3 && skip < bytes.size() && (quint8(bytes[skip]) & 0xC0) == 0x80)
            ++skip;
        bytes.remove(0, skip);
    }
    return bytes;
}

// A UTF-16 or UTF-32 file: its last bytes on a whole code unit, behind its byte-order mark.
std::optional<QByteArray> markedTail(int fd, qint64 size, qsizetype markSize, const LogTailLimits& limits) {
    // Starting at markSize or later keeps the mark from being read twice; the second line rounds
    // up to a whole code unit counted from the mark's end. Example: markSize 2, size 1,000,001,
    // maxBytes 262,144 gives 737,857, rounded to 737,858, so length is 262,143.
    qint64 start = std::max<qint64>(markSize, size - limits.maxBytes);
    start += (markSize - (start - markSize) % markSize) % markSize;
    const qint64 length = std::max<qint64>(0, size - start);
    QByteArray bytes(markSize + length, Qt::Uninitialized);
    // The mark goes in front so that the tail still decodes; a file that shrinks between the reads
    // gives nothing.
    if (!readAt(fd, bytes.data(), markSize, 0) || !readAt(fd, bytes.data() + markSize, length, start))
        return std::nullopt;
    return bytes;
}

} // namespace

std::optional<QByteArray> readLogTail(const QString& path, const LogTailLimits& limits) {
    Descriptor fd(openLogFile(QFile::encodeName(path)));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return std::nullopt;
    const qint64 size = info.st_size;
    char head[4] = {};
    const qsizetype headSize = qsizetype(std::min<qint64>(size, sizeof head));
    if (!readAt(fd.get(), head, headSize, 0))
        return std::nullopt;
    const auto encoding = QStringConverter::encodingForData(QByteArrayView(head, headSize));
    // A UTF-8 mark (3 bytes) still goes to utf8Tail, like unmarked text.
    const qsizetype markSize = encoding ? byteOrderMarkSize(*encoding) : 0;
    if (markSize == 2 || markSize == 4)
        return markedTail(fd.get(), size, markSize, limits);
    return utf8Tail(fd.get(), size, limits);
}

QCoro::Task<QList<std::optional<QByteArray>>> readLogTails(QStringList paths, LogTailLimits limits) {
    // Paths and limits are captured by copy, so the job owns all it reads, as runOffThread
    // requires.
    auto readAll = [paths, limits] {
        QList<std::optional<QByteArray>> tails;
        for (const QString& path : paths)
            tails.append(readLogTail(path, limits));
        return tails;
    };
    // Results come back in path order, with nothing for each path that could not be read.
    co_return co_await runOffThread(std::move(readAll));
}
