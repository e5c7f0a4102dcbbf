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
