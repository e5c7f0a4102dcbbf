#include "platform/updater/TreeRemoval.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A folder on the way down: how to find it again from its parent, and what is left to do in it.
struct Level {
    std::string name; // in its parent
    dev_t device;
    ino_t inode;
    std::vector<std::string> folders; // sub-folders not yet removed
    bool incomplete = false;          // something in it stayed
};

class Removal {
public:
    explicit Removal(QString* error) : m_error(error) {}

    bool note(const std::string& name, int error) {
        if (error == ENOENT)
            return true;
        if (!m_failed && m_error)
            *m_error = QFile::decodeName(QByteArray::fromStdString(name)) + QStringLiteral(": ") +
                       QString::fromLocal8Bit(std::strerror(error));
        m_failed = true;
        return false;
    }
    bool failed() const { return m_failed; }

    // Gives the owner every right on the folder. The system's own refusal to follow a link is used
    // where it has one; without it (Linux without /proc) the folder was just seen as a folder, in
    // a tree that only its owner can change.
    static bool openUp(int parentFd, const std::string& name, mode_t mode) {
        const mode_t wanted = (mode & 07777) | S_IRWXU;
        if (::fchmodat(parentFd, name.c_str(), wanted, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        if (errno != ENOTSUP && errno != EOPNOTSUPP)
            return false;
        return ::fchmodat(parentFd, name.c_str(), wanted, 0) == 0;
    }

    // Opens the folder `name` in `parentFd`, known by `status`, for reading and removing entries;
    // -1 when it cannot be opened as that very folder.
    int openFolder(int parentFd, const std::string& name, const struct stat& status) {
        constexpr mode_t ownerAll = S_IRWXU;
        if ((status.st_mode & ownerAll) != ownerAll && !openUp(parentFd, name, status.st_mode)) {
            note(name, errno);
            return -1;
        }
        const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            note(name, errno);
            return -1;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
            ::close(fd);
            note(name, ESTALE); // replaced between the look and the open
            return -1;
        }
        return fd;
    }

    // Removes every entry of the open folder but its sub-folders, which it lists in `level`.
    void clearFiles(int fd, Level& level) {
        const int listing = ::dup(fd);
        DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!folder) {
            if (listing >= 0)
                ::close(listing);
            level.incomplete = true;
            note(level.name, errno);
            return;
        }
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat status {};
            if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                level.incomplete |= !note(name, errno);
                continue;
            }
            if (S_ISDIR(status.st_mode))
                level.folders.push_back(name);
            else if (::unlinkat(fd, name.c_str(), 0) != 0)
                level.incomplete |= !note(name, errno);
        }
        ::closedir(folder);
    }

    bool run(int topParentFd, const std::string& topName) {
        struct stat status {};
        if (::fstatat(topParentFd, topName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return note(topName, errno);
        if (!S_ISDIR(status.st_mode))
            return ::unlinkat(topParentFd, topName.c_str(), 0) == 0 || note(topName, errno);

        int current = openFolder(topParentFd, topName, status);
        if (current < 0)
            return false;
        std::vector<Level> path;
        path.push_back({topName, status.st_dev, status.st_ino, {}, false});
        clearFiles(current, path.back());
        while (true) {
            Level& level = path.back();
            if (!level.folders.empty()) {
                const std::string name = std::move(level.folders.back());
                level.folders.pop_back();
                struct stat child {};
                if (::fstatat(current, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
                    level.incomplete |= !note(name, errno);
                    continue;
                }
                if (!S_ISDIR(child.st_mode)) {
                    if (::unlinkat(current, name.c_str(), 0) != 0)
                        level.incomplete |= !note(name, errno);
                    continue;
                }
                const int opened = openFolder(current, name, child);
                if (opened < 0) {
                    level.incomplete = true;
                    continue;
                }
                // Down one level; only the folder being emptied stays open.
                ::close(current);
                current = opened;
                path.push_back({name, child.st_dev, child.st_ino, {}, false});
                clearFiles(current, path.back());
                continue;
            }
            if (path.size() == 1)
                break;
            // Up one level, through "..", which must be the very folder we came from.
            const Level done = std::move(path.back());
            path.pop_back();
            const int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat parentStatus {};
            if (parent < 0 || ::fstat(parent, &parentStatus) != 0 || parentStatus.st_dev != path.back().device ||
                parentStatus.st_ino != path.back().inode) {
                if (parent >= 0)
                    ::close(parent);
                ::close(current);
                return note(done.name, ESTALE); // moved while being removed: stop here
            }
            ::close(current);
            current = parent;
            if (done.incomplete || ::unlinkat(current, done.name.c_str(), AT_REMOVEDIR) != 0) {
                if (!done.incomplete)
                    note(done.name, errno);
                path.back().incomplete = true;
            }
        }
        ::close(current);
        if (path.front().incomplete)
            return false;
        return ::unlinkat(topParentFd, topName.c_str(), AT_REMOVEDIR) == 0 || note(topName, errno);
    }

private:
    QString* m_error;
    bool m_failed = false;
};

} // namespace

bool TreeRemoval::removeAt(int folderFd, const QByteArray& name, QString* error) {
    Removal removal(error);
    return removal.run(folderFd, name.toStdString()) && !removal.failed();
}

bool TreeRemoval::remove(const QString& path, QString* error) {
    const QFileInfo info(path);
    const QByteArray parent = QFile::encodeName(info.absolutePath());
    const int fd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int openError = errno;
        if (openError == ENOENT)
            return true;
        if (error)
            *error = info.absolutePath() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(openError));
        return false;
    }
    const bool removed = removeAt(fd, QFile::encodeName(info.fileName()), error);
    ::close(fd);
    return removed;
}
