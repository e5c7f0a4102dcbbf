#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

// One release as a feed announces it.
struct AppcastItem {
    QString title;
    QString version;            // compared with the app's CFBundleVersion
    QString shortVersionString; // for display only
    QString releaseNotes;       // the item's description (HTML), when it carries the notes itself
    QUrl releaseNotesLink;
    QUrl archiveUrl;
    qint64 length = -1; // the archive's size in bytes; -1 when the feed gives none
    QString edSignature;
    QString os; // empty: any operating system

    // The version people read: the short version when given, else the build version.
    QString displayVersion() const { return shortVersionString.isEmpty() ? version : shortVersionString; }
};

namespace Appcast {

inline const QString sparkleNamespace = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");
// The operating system this companion ships for, as feeds name it.
inline const QString hostOperatingSystem = QStringLiteral("macos");

// The items of an RSS feed, in feed order; nothing when the text is not a well-formed feed.
// Items without an archive address or a version are left out.
std::optional<QList<AppcastItem>> parse(const QByteArray& xml);

// The newest item for this operating system that is newer than the installed version.
std::optional<AppcastItem> newestUpdate(const QList<AppcastItem>& items, const QString& installedVersion);

} // namespace Appcast
