#pragma once

#include "platform/PropertyList.h"
#include "platform/updater/Appcast.h"
#include "platform/updater/UpdateLeftovers.h"
#include "platform/updater/UpdaterDelegate.h"

// Builders for the update tests: signing keys, app folders with an Info.plist, and archives,
// including hostile ones that no release tool would make.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

// An Ed25519 key pair made for one test.
class TestSigningKey {
public:
    TestSigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &m_key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~TestSigningKey() { EVP_PKEY_free(m_key); }
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    QString publicKeyBase64() const {
        unsigned char raw[32];
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key, raw, &size);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(size)).toBase64());
    }
    QString sign(const QByteArray& data) const {
        unsigned char signature[64];
        size_t size = sizeof signature;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key);
        EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size()));
        EVP_MD_CTX_free(ctx);
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(signature), int(size)).toBase64());
    }
    QString signFile(const QString& path) const {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return sign(file.readAll());
    }

private:
    EVP_PKEY* m_key = nullptr;
};

inline void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

// A dictionary of text values written as an XML property list.
inline void writeTextPlist(const QString& path, const std::map<QString, QString>& values) {
    QVariantMap dictionary;
    for (const auto& [key, value] : values)
        dictionary.insert(key, value);
    writeFile(path, PropertyList::toXml(dictionary).value());
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What an app folder's program is made of in these tests: a script that does nothing.
inline const QByteArray testProgram = "#!/bin/sh\nexit 0\n";

// <parent>/<name>: Info.plist with the build and key, the program it names, and a file that names
// the build.
inline QString makeAppFolder(const QString& parent, const QString& name, const QString& build,
                             const QString& key) {
    const QString app = parent + u'/' + name;
    std::map<QString, QString> info{
        {QStringLiteral("CFBundleExecutable"), QStringLiteral("AstreloMacLegacy")},
        {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.") + build},
        {QStringLiteral("CFBundleVersion"), build}};
    if (!key.isNull())
        info[QStringLiteral("SUPublicEDKey")] = key;
    writeTextPlist(app + QStringLiteral("/Contents/Info.plist"), info);
    writeFile(app + QStringLiteral("/Contents/Resources/build.txt"), build.toUtf8());
    const QString program = app + QStringLiteral("/Contents/MacOS/AstreloMacLegacy");
    writeFile(program, testProgram);
    QFile::setPermissions(program,
                          QFile::permissions(program) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return app;
}

// A .tar.gz of one folder, made by the system's tar as a release would be.
inline bool tarFolder(const QString& archive, const QString& parent, const QString& name) {
    return QProcess::execute(QStringLiteral("tar"),
                             {QStringLiteral("-czf"), archive, QStringLiteral("-C"), parent, name}) == 0;
}

// One entry of a hand-made archive.
struct TarEntry {
    enum Type { File, Folder, Symlink, Hardlink } type;
    QString path;
    QByteArray content; // File
    QString target;     // Symlink, Hardlink
    int mode = 0;       // permission bits; 0 for the usual ones
};

inline void writeTarGz(const QString& archivePath, const QList<TarEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, QFile::encodeName(archivePath).constData());
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.toUtf8().constData());
        // Owned by whoever unpacks it, as a release packed on the user's own machine would be.
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        switch (e.type) {
        case TarEntry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, e.content.size());
            break;
        case TarEntry::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            break;
        case TarEntry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.target.toUtf8().constData());
            break;
        case TarEntry::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_hardlink(entry, e.target.toUtf8().constData());
            break;
        }
        if (e.mode != 0)
            archive_entry_set_perm(entry, mode_t(e.mode));
        archive_write_header(writer, entry);
        if (e.type == TarEntry::File)
            archive_write_data(writer, e.content.constData(), size_t(e.content.size()));
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// A feed, an installed app and a release, and the app side of an updater, for the update tests.
inline const QString appName = QStringLiteral("Astrelo.app");

inline QString feedXml(const QList<QString>& items) {
    return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                          "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
                          "<title>Astrelo</title>%1</channel></rss>")
        .arg(items.join(QString()));
}

inline QString feedItem(const QString& version, const QUrl& url, qint64 length, const QString& signature) {
    return QStringLiteral("<item><title>Astrelo %1</title><sparkle:version>%1</sparkle:version>"
                          "<description><![CDATA[<p>Fixes for build %1</p>]]></description>"
                          "<enclosure url=\"%2\" length=\"%3\" type=\"application/octet-stream\" "
                          "sparkle:edSignature=\"%4\"/></item>")
        .arg(version, url.toString())
        .arg(length)
        .arg(signature);
}

// What the copy that an install relaunches does first: it clears what the install left beside the
// app folder, the replaced version among it, which the copy that installed left to it so as to end
// at once.
inline void startOfTheRelaunchedCopy(const QString& bundlePath) {
    UpdateLeftovers::clear(bundlePath);
}

// Lists what is left beside the installed app: only the app itself may remain.
inline QStringList leftovers(const QString& parent) {
    QStringList names = QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.removeAll(appName);
    return names;
}

// An installed app at build 41 and a signed release of build 42 in a temporary folder.
struct InstallFixture {
    QTemporaryDir dir;
    TestSigningKey key;
    QString applications = dir.path() + QStringLiteral("/Applications");
    QString installed;
    QString archive = dir.path() + QStringLiteral("/download/update.tar.gz");
    AppcastItem item;

    explicit InstallFixture(const QString& releaseBuild = QStringLiteral("42"), bool installedKey = true) {
        installed = makeAppFolder(applications, appName, QStringLiteral("41"),
                                  installedKey ? key.publicKeyBase64() : QString());
        const QString release = dir.path() + QStringLiteral("/release");
        makeAppFolder(release, appName, releaseBuild, key.publicKeyBase64());
        QDir().mkpath(QFileInfo(archive).absolutePath());
        tarFolder(archive, release, appName);
        sign();
        item.version = QStringLiteral("42");
    }
    void sign() {
        item.edSignature = key.signFile(archive);
        item.length = QFileInfo(archive).size();
        item.archiveUrl = QUrl(QStringLiteral("https://download.example/update.tar.gz"));
    }
    QByteArray installedBuild() const {
        return readFile(installed + QStringLiteral("/Contents/Resources/build.txt"));
    }
};

class TestDelegate final : public UpdaterDelegate {
public:
    QString feedURLString() override { return feed; }
    void updaterWillRelaunchApplication() override { events.append(QStringLiteral("will relaunch")); }
    QString feed;
    QStringList events;
};

// Makes <folder>/<name> and returns an open descriptor of it.
inline int makeFolderAt(int folderFd, const QByteArray& name, mode_t mode = 0755) {
    ::mkdirat(folderFd, name.constData(), mode);
    return ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

inline void writeFileAt(int folderFd, const QByteArray& name, const QByteArray& content, mode_t mode = 0644) {
    const int fd = ::openat(folderFd, name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    [[maybe_unused]] const ssize_t written = ::write(fd, content.constData(), size_t(content.size()));
    ::close(fd);
}

// Leftovers beside the app as a killed install leaves them, by kind.
inline void leaveBehind(const QString& applications, const QString& kind) {
    const int beside = ::open(QFile::encodeName(applications).constData(), O_RDONLY | O_DIRECTORY);
    if (kind == u"killed during unpack") {
        const int work = makeFolderAt(beside, ".Astrelo.app-update-Ab12Cd", 0700);
        const int app = makeFolderAt(work, "Astrelo.app");
        const int contents = makeFolderAt(app, "Contents");
        writeFileAt(contents, "Info.plist", "<plist/>");
        ::close(contents);
        ::close(app);
        ::close(work);
        writeFileAt(beside, ".Astrelo.app-update-Zz99yy.tar.gz", QByteArray(1 << 20, '\0'), 0600);
    } else if (kind == u"read-only content") {
        const int work = makeFolderAt(beside, ".Astrelo.app-update-R0only", 0700);
        const int shut = makeFolderAt(work, "shut");
        writeFileAt(shut, "file", "x", 0444);
        ::fchmod(shut, 0);
        const int readOnly = makeFolderAt(work, "read-only");
        writeFileAt(readOnly, "file", "x", 0444);
        ::fchmod(readOnly, 0555);
        ::close(shut);
        ::close(readOnly);
        ::fchmod(work, 0500);
        ::close(work);
    } else if (kind == u"path longer than PATH_MAX") {
        int current = makeFolderAt(beside, ".Astrelo.app-update-De3pPp", 0700);
        const QByteArray step(200, 'd');
        for (int depth = 0; depth < 40; ++depth) { // 8,000 bytes of path
            const int next = makeFolderAt(current, step);
            writeFileAt(next, "f", "x");
            ::close(current);
            current = next;
        }
        ::fchmod(current, 0555);
        ::close(current);
    } else if (kind == u"replaced version beside the app") {
        const int previous = makeFolderAt(beside, "Astrelo.app.previous");
        writeFileAt(previous, "build.txt", "40");
        ::close(previous);
    } else if (kind == u"links inside, leading out") {
        const int work = makeFolderAt(beside, ".Astrelo.app-update-L1nked", 0700);
        ::symlinkat("../../user-folder", work, "to-user-folder");
        ::symlinkat("../../user-folder/keep.txt", work, "to-user-file");
        ::close(work);
    }
    ::close(beside);
}

// Every kind of leftover leaveBehind makes.
inline const QStringList leftoverKinds{QStringLiteral("killed during unpack"), QStringLiteral("read-only content"),
                                       QStringLiteral("path longer than PATH_MAX"),
                                       QStringLiteral("replaced version beside the app"),
                                       QStringLiteral("links inside, leading out")};

// Beside the app, what is the user's and must stay, though some of it looks like the updater's:
// their notes, a link named like a work folder (to `userFolder`), a folder whose name is not quite
// a work folder's, another app's ".previous". Gives the names, sorted.
inline QStringList leaveUsersOwn(const QString& applications, const QString& userFolder) {
    writeFile(userFolder + QStringLiteral("/keep.txt"), "the user's");
    writeFile(applications + QStringLiteral("/notes.txt"), "the user's notes");
    writeFile(applications + QStringLiteral("/.Astrelo.app-update-abc/keep.txt"), "not the updater's name");
    writeFile(applications + QStringLiteral("/Other.app.previous/keep.txt"), "another app's");
    QFile::link(userFolder, applications + QStringLiteral("/.Astrelo.app-update-L1nk00"));
    return {QStringLiteral(".Astrelo.app-update-L1nk00"), QStringLiteral(".Astrelo.app-update-abc"),
            QStringLiteral("Other.app.previous"), QStringLiteral("notes.txt")};
}
