/*
 * Parses an RSS feed with a streaming XML reader, going from rss to channel to item and skipping
 * any other element at each level. readItem reads an item's child elements and hands the
 * enclosure's attributes to readEnclosure. It holds the versions taken from the item's own
 * elements aside until the item ends, so they override the enclosure's attributes. parse keeps
 * only items that have an archive address and a version. newestUpdate then picks, among the items
 * for this operating system, the newest one above the installed version.
 */
#include "platform/updater/Appcast.h"

#include "platform/updater/VersionComparison.h"

#include <QXmlStreamReader>

namespace {

void readEnclosure(const QXmlStreamAttributes& attributes, AppcastItem& item) {
    item.archiveUrl = QUrl(attributes.value(QStringLiteral("url")).toString().trimmed());
    bool ok = false;
    const qint64 length = attributes.value(QStringLiteral("length")).toString().trimmed().toLongLong(&ok);
    // A missing, non-numeric or negative length such as "abc" or "-5" becomes -1, the "not given"
    // value.
    item.length = ok && length >= 0 ? length : -1;
    const auto sparkle = [&](const char* name) {
        // These attributes are looked up only under the feed's extension namespace; an unqualified
        // attribute of the same name is ignored.
        return attributes.value(Appcast::sparkleNamespace, QLatin1String(name)).toString().trimmed();
    };
    item.edSignature = sparkle("edSignature");
    item.os = sparkle("os");
    // The item's own elements win over the enclosure's attributes, whichever comes first.
    if (item.version.isEmpty())
        item.version = sparkle("version");
    if (item.shortVersionString.isEmpty())
        item.shortVersionString = sparkle("shortVersionString");
}

AppcastItem readItem(QXmlStreamReader& xml) {
    AppcastItem item;
    QString elementVersion;
    QString elementShortVersion;
    // readNextStartElement returns false at the item's end tag, which leaves the reader where
    // parse's loop over items expects it.
    while (xml.readNextStartElement()) {
        const bool sparkle = xml.namespaceUri() == Appcast::sparkleNamespace;
        const QStringView name = xml.name();
        // Plain RSS elements must carry no namespace, so a "title" in some other namespace falls
        // through to be skipped.
        if (!sparkle && xml.namespaceUri().isEmpty() && name == u"title") {
            item.title = xml.readElementText().trimmed();
        } else if (!sparkle && xml.namespaceUri().isEmpty() && name == u"description") {
            item.releaseNotes = xml.readElementText().trimmed();
        } else if (!sparkle && xml.namespaceUri().isEmpty() && name == u"enclosure") {
            readEnclosure(xml.attributes(), item);
            // The enclosure is read from its attributes only; skipping consumes any content and
            // its end tag.
            xml.skipCurrentElement();
        } else if (sparkle && name == u"version") {
            elementVersion = xml.readElementText().trimmed();
        } else if (sparkle && name == u"shortVersionString") {
            elementShortVersion = xml.readElementText().trimmed();
        } else if (sparkle && name == u"releaseNotesLink") {
            item.releaseNotesLink = QUrl(xml.readElementText().trimmed());
        } else {
            xml.skipCurrentElement();
        }
    }
    if (!elementVersion.isEmpty())
        item.version = elementVersion;
    if (!elementShortVersion.isEmpty())
        item.shortVersionString = elementShortVersion;
    return item;
}

} // namespace

std::optional<QList<AppcastItem>> Appcast::parse(const QByteArray& bytes) {
    QXmlStreamReader xml(bytes);
    QList<AppcastItem> items;
    // A document whose root element is anything but rss is refused without being read further.
    if (!xml.readNextStartElement() || xml.name() != u"rss")
        return std::nullopt;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"channel") {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() != u"item") {
                xml.skipCurrentElement();
                continue;
            }
            AppcastItem item = readItem(xml);
            if (item.archiveUrl.isValid() && !item.archiveUrl.isEmpty() && !item.version.isEmpty())
                items.append(std::move(item));
        }
    }
    // A well-formedness error anywhere discards the whole feed, including items already read.
    if (xml.hasError())
        return std::nullopt;
    return items;
}

std::optional<AppcastItem> Appcast::newestUpdate(const QList<AppcastItem>& items,
                                                 const QString& installedVersion) {
    std::optional<AppcastItem> best;
    for (const AppcastItem& item : items) {
        // An item marked "windows" is passed over, while an item with no os attribute counts for
        // every system.
        if (!item.os.isEmpty() && item.os != hostOperatingSystem)
            continue;
        if (!UpdateVersion::isNewer(item.version, installedVersion))
            continue;
        // Only a strictly newer version replaces the current pick, so of two equal versions the
        // earlier one in feed order wins.
        if (!best || UpdateVersion::isNewer(item.version, best->version))
            best = item;
    }
    return best;
}
