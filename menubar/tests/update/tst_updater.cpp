// The update framework layer: version order, feeds, transport rule, verified install and checks.
#include "LoopbackHttpServer.h"
#include "RecordingUserDriver.h"
#include "ThreadedHttpServer.h"
#include "UpdateFixtures.h"
#include "platform/UserDefaults.h"
#include "platform/updater/Appcast.h"
#include "platform/updater/StandardUpdaterController.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateInstaller.h"
#include "platform/updater/UpdateLeftovers.h"
#include "platform/updater/UpdateNetwork.h"
#include "platform/updater/VersionComparison.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <sys/stat.h>

using Kind = UpdateError::Kind;
// QtTest columns need types known to the meta-type system. These two declarations let data tables
// carry an expected error kind (empty meaning success) and a whole list of archive entries.
Q_DECLARE_METATYPE(std::optional<UpdateError::Kind>)
Q_DECLARE_METATYPE(QList<TarEntry>)

class UpdaterTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs each *_data slot first to fill a table, then calls the slot of the same name
    // once per row, with QFETCH reading that row's values. Slots without a data slot run once. A
    // row's name appears in a failure message, so each name says what the row is about.
    void versionOrder_data();
    void versionOrder();
    void feedParsing();
    void itemSelection_data();
    void itemSelection();
    void transportRule_data();
    void transportRule();
    void installVerifiesBeforeUnpacking_data();
    void installVerifiesBeforeUnpacking();
    void hostileArchives_data();
    void hostileArchives();
    void announcedSizePastTheLimitsIsNotDownloaded();
    void feedPastItsLimitIsCutOff();
    void newVersionThatCannotStartIsPutBack();
    void checks_data();
    void checks();
    void backgroundChecksFollowTheSettings();
    void releaseScriptMakesWhatTheUpdaterAccepts();
    void requestsEndWithTheirManager();
    void installedModes_data();
    void installedModes();
    void slowAndHugeAnswers_data();
    void slowAndHugeAnswers();
    void redirects_data();
    void redirects();
    void leftoversGoAfterAnAttempt_data();
    void leftoversGoAfterAnAttempt();
};

// Each row gives two versions, the first strictly older than the second. Rows are chosen where a
// plain text comparison or a plain integer comparison would give the wrong order.
void UpdaterTest::versionOrder_data() {
    QTest::addColumn<QString>("older");
    QTest::addColumn<QString>("newer");
    QTest::newRow("whole numbers") << "9"
                                   << "10";
    QTest::newRow("parts as numbers") << "1.9"
                                      << "1.10";
    QTest::newRow("beta before release") << "1.0b1"
                                         << "1.0";
    QTest::newRow("beta numbers") << "1.0b9"
                                  << "1.0b10";
    QTest::newRow("alpha before beta") << "1.0a1"
                                       << "1.0b1";
    // The beta suffix has to outweigh the extra zero part: "1.0.0b1" is still older than "1.0",
    // just as "1.0b1" is.
    QTest::newRow("padded beta before release") << "1.0.0b1"
                                                << "1.0";
    // "1.0.0" is required to equal "1.0" below, while "1.0.1" is newer here. So an extra part is
    // expected to change the order only when it is not zero.
    QTest::newRow("more parts") << "1.0"
                                << "1.0.1";
    // Twenty-one digits are beyond a 64-bit integer, whose largest value has nineteen. This row
    // holds only if number parts that long still compare by value.
    QTest::newRow("long build numbers") << "99999999999999999999"
                                        << "100000000000000000000";
}

void UpdaterTest::versionOrder() {
    QFETCH(QString, older);
    QFETCH(QString, newer);
    // Both directions and self-comparison are checked. A comparison that were right one way only,
    // or gave nonzero for equal input, fails here.
    QVERIFY(UpdateVersion::compare(older, newer) < 0);
    QVERIFY(UpdateVersion::compare(newer, older) > 0);
    QCOMPARE(UpdateVersion::compare(older, older), 0);
    // Sameness cases that a naive text comparison gets wrong.
    QCOMPARE(UpdateVersion::compare(QStringLiteral("1.0"), QStringLiteral("1.0.0")), 0);
    // Unlike the letter suffixes in the rows above, a hyphenated suffix is expected not to count,
    // so "1.0-rc" and "1.0" are the same version.
    QCOMPARE(UpdateVersion::compare(QStringLiteral("1.0-rc"), QStringLiteral("1.0")), 0);
    // Leading zeros are expected not to count, so number parts compare by value rather than as
    // text.
    QCOMPARE(UpdateVersion::compare(QStringLiteral("007"), QStringLiteral("7")), 0);
}

// The feed has one complete item and one with no enclosure. The size check below shows that parse
// keeps only the item that has an archive. The enclosure also carries a sparkle:version of 99, to
// show which source of version wins.
void UpdaterTest::feedParsing() {
    const QByteArray xml =
        QStringLiteral(
            "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
            "<channel><item><title>Build 42</title>"
            "<sparkle:version>42</sparkle:version>"
            "<sparkle:shortVersionString>1.4</sparkle:shortVersionString>"
            "<sparkle:releaseNotesLink>https://x.example/notes.html</sparkle:releaseNotesLink>"
            "<enclosure url=\"https://x.example/a.tar.gz\" length=\"1234\" sparkle:version=\"99\" "
            "sparkle:edSignature=\"c2ln\"/></item>"
            "<item><title>No archive</title><sparkle:version>50</sparkle:version></item>"
            "</channel></rss>")
            .toUtf8();
    const auto items = Appcast::parse(xml);
    QVERIFY(items);
    QCOMPARE(items->size(), 1);
    const AppcastItem& item = items->first();
    QCOMPARE(item.version, QStringLiteral("42")); // the element wins over the enclosure's attribute
    QCOMPARE(item.displayVersion(), QStringLiteral("1.4"));
    QCOMPARE(item.archiveUrl, QUrl(QStringLiteral("https://x.example/a.tar.gz")));
    // The length comes from the enclosure's length attribute and is compared as a number.
    QCOMPARE(item.length, 1234);
    // The signature text is expected back exactly as the feed gives it. Decoding it is not parse's
    // job.
    QCOMPARE(item.edSignature, QStringLiteral("c2ln"));
    QCOMPARE(item.releaseNotesLink, QUrl(QStringLiteral("https://x.example/notes.html")));

    // A truncated rss document, JSON and an HTML page each give a false result from parse rather
    // than an empty list. Callers can therefore tell an unreadable feed from one with no items.
    QVERIFY(!Appcast::parse("<rss><channel><item>"));
    QVERIFY(!Appcast::parse("{\"not\": \"xml\"}"));
    QVERIFY(!Appcast::parse("<html></html>"));
}

// An empty chosen value means newestUpdate is expected to return nothing, which the test maps to
// an empty string.
void UpdaterTest::itemSelection_data() {
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("chosen"); // empty: up to date
    // From 41, the candidates are 42, 43 and 44b1 (no os), 44 (macos) and 45 (windows). The
    // expected 44 means the macos item counts as this system's, and the windows 45 is passed over
    // even though it is newest.
    QTest::newRow("newest for this system") << "41"
                                            << "44";
    // With 44 installed, only 45 is newer, and it is for another system, so nothing is offered.
    QTest::newRow("another system's newer item skipped") << "44"
                                                         << "";
    QTest::newRow("same build is not an update") << "44"
                                                 << "";
    // 43.9 is older than both 44b1 and 44. The release 44 is chosen over its beta because a beta
    // sorts before its release.
    QTest::newRow("pre-release newer than older build") << "43.9"
                                                        << "44";
    QTest::newRow("installed is newer") << "100"
                                        << "";
}

void UpdaterTest::itemSelection() {
    QFETCH(QString, installed);
    QFETCH(QString, chosen);
    // Every item gets a distinct archive URL, so only the version and os fields decide which item
    // is chosen.
    const auto item = [](const QString& version, const QString& os) {
        AppcastItem i;
        i.version = version;
        i.os = os;
        i.archiveUrl = QUrl(QStringLiteral("https://x.example/") + version);
        return i;
    };
    const QList<AppcastItem> items{
        item(QStringLiteral("42"), QString()), item(QStringLiteral("44"), QStringLiteral("macos")),
        item(QStringLiteral("44b1"), QString()), item(QStringLiteral("45"), QStringLiteral("windows")),
        item(QStringLiteral("43"), QString())};
    // The list is deliberately out of order (42, 44, 44b1, 45, 43). newestUpdate has to weigh
    // every item rather than take the first or last newer one.
    const auto best = Appcast::newestUpdate(items, installed);
    QCOMPARE(best ? best->version : QString(), chosen);
}

// Plain HTTP is expected only for loopback addresses. Everything else needs https, and other
// schemes are refused even for loopback.
void UpdaterTest::transportRule_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://download.astrelo.app/app/v1/appcast-legacy-intel.xml" << true;
    QTest::newRow("http elsewhere") << "http://download.astrelo.app/app/v1/x.xml" << false;
    QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8123/x.xml" << true;
    QTest::newRow("http 127.x") << "http://127.4.5.6/x.xml" << true;
    QTest::newRow("http localhost") << "http://localhost:9/x.xml" << true;
    QTest::newRow("http ::1") << "http://[::1]:9/x.xml" << true;
    // The host begins with "localhost" but is another name. The rule has to match the whole host,
    // not a prefix.
    QTest::newRow("look-alike host") << "http://localhost.example.com/x.xml" << false;
    // A private-network address is not loopback, so plain HTTP to it is refused like any other
    // remote host.
    QTest::newRow("private network") << "http://192.168.1.2/x.xml" << false;
    QTest::newRow("file") << "file:///tmp/x.xml" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1/x.xml" << false;
}

void UpdaterTest::transportRule() {
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(UpdateTransport::isAllowed(QUrl(url)), allowed);
}

// Each row names one change made to an otherwise valid signed release, and the error kind
// installArchive must then report. Empty means the install goes through.
void UpdaterTest::installVerifiesBeforeUnpacking_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<std::optional<Kind>>("expected");
    QTest::newRow("valid") << "" << std::optional<Kind>();
    QTest::newRow("no signature") << "no signature" << std::optional(Kind::NoSignature);
    // A signature that is valid base64 but of the wrong length is reported as NoSignature, not
    // BadSignature. It is rejected as malformed before any key is tried.
    QTest::newRow("signature not base64 of 64 bytes")
        << "short signature" << std::optional(Kind::NoSignature);
    QTest::newRow("signed with another key") << "other key" << std::optional(Kind::BadSignature);
    QTest::newRow("archive changed after signing") << "tamper" << std::optional(Kind::BadSignature);
    QTest::newRow("app without key") << "no key" << std::optional(Kind::NoPublicKey);
    // This row and the next are told apart on purpose. One has the feed claiming an older build,
    // the other has the feed claiming 42 while the archive holds 40. Both must give NotNewer, so
    // the installer checks the unpacked build as well as the feed's version.
    QTest::newRow("feed offers an older build") << "older item" << std::optional(Kind::NotNewer);
    QTest::newRow("archive holds an older build") << "older archive" << std::optional(Kind::NotNewer);
    QTest::newRow("size differs from the feed") << "length" << std::optional(Kind::SizeMismatch);
    // This case and "no app" are re-signed after the archive is rewritten. The signature therefore
    // passes, and only unpacking or the app-folder check can reject them.
    QTest::newRow("signed archive that is not a tar.gz") << "garbage" << std::optional(Kind::UnpackFailed);
    QTest::newRow("signed archive without an app folder") << "no app" << std::optional(Kind::UnpackFailed);
}

void UpdaterTest::installVerifiesBeforeUnpacking() {
    QFETCH(QString, change);
    QFETCH(std::optional<Kind>, expected);
    // The first argument is the build packed in the archive. The second says whether the installed
    // app carries a public key, false only for the "no key" row.
    InstallFixture f(change == u"older archive" ? QStringLiteral("40") : QStringLiteral("42"),
                     change != u"no key");
    if (change == u"no signature") {
        f.item.edSignature.clear();
    } else if (change == u"short signature") {
        f.item.edSignature = QStringLiteral("c2lnbmF0dXJl");
    } else if (change == u"other key") {
        TestSigningKey other;
        f.item.edSignature = other.signFile(f.archive);
    } else if (change == u"tamper") {
        QByteArray bytes = readFile(f.archive);
        // Flipping the lowest bit of the middle byte (index 500 of a 1000-byte archive) keeps the
        // size the feed announced. Only the signature check can catch this change.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        writeFile(f.archive, bytes);
    } else if (change == u"older item") {
        f.item.version = QStringLiteral("40");
    } else if (change == u"length") {
        f.item.length += 1;
    } else if (change == u"garbage") {
        writeFile(f.archive, QByteArray(4096, 'x'));
        // sign() is called after the archive is rewritten, so the feed's signature matches the new
        // bytes.
        f.sign();
    } else if (change == u"no app") {
        // A TarEntry is given as kind, path, content, link target and, where shown, a mode.
        writeTarGz(f.archive, {{TarEntry::File, QStringLiteral("README"), "hello", {}}});
        f.sign();
    }

    // The result is empty on success and otherwise holds the error. The test maps it to its kind
    // so it can be compared with the row's expectation.
    const auto error = UpdateInstaller::installArchive(f.archive, f.item, f.installed);

    QCOMPARE(error ? std::optional(error->kind) : std::nullopt, expected);
    // On any error, build 41 must still be in place with its Info.plist. On success build 42 must
    // be. In both cases nothing of the attempt may remain beside the app.
    QCOMPARE(f.installedBuild(), expected ? QByteArray("41") : QByteArray("42"));
    QVERIFY(QFileInfo(f.installed + QStringLiteral("/Contents/Info.plist")).isFile());
    QCOMPARE(leftovers(f.applications), QStringList());
}

namespace {

// A sound release of build 42 but for its Info.plist, which the test adds with its own key.
QList<TarEntry> releaseEntries(int programMode = 0755) {
    // There are three entries: the app folder, the program with the given mode, and build.txt
    // reading 42. Callers insert the Info.plist at index 1, so the folder is still created first.
    return {{TarEntry::Folder, QStringLiteral("Astrelo.app"), {}, {}},
            {TarEntry::File,
             QStringLiteral("Astrelo.app/Contents/MacOS/AstreloMacLegacy"),
             testProgram,
             {},
             programMode},
            {TarEntry::File, QStringLiteral("Astrelo.app/Contents/Resources/build.txt"), "42", {}}};
}

// This is the standard release with every entry at `path` removed. The hostile rows use it to take
// the program out or replace it.
QList<TarEntry> releaseWithout(const QString& path) {
    QList<TarEntry> entries = releaseEntries();
    entries.removeIf([&](const TarEntry& e) { return e.path == path; });
    return entries;
}

// The standard release with extra entries appended after it, so the additions come after the
// folder and program they sit in.
QList<TarEntry> releaseWith(const QList<TarEntry>& more) {
    return releaseEntries() + more;
}

// Every entry under a folder, links not followed, as "path type mode content-or-target".
QStringList tree(const QString& root) {
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        struct stat status {};
        ::lstat(QFile::encodeName(info.filePath()).constData(), &status);
        // Links show their target, and files show their full content in hex. Two trees compare
        // equal only if every byte is the same.
        const QString what =
            info.isSymLink() ? QStringLiteral("link ") + info.symLinkTarget()
            : info.isDir()   ? QStringLiteral("folder")
                             : QStringLiteral("file ") + QString::fromUtf8(readFile(info.filePath()).toHex());
        lines.append(
            QStringLiteral("%1 %2 %3")
                .arg(QDir(root).relativeFilePath(info.filePath()), QString::number(status.st_mode, 8), what));
    }
    // QDirIterator gives no fixed order, so the lines are sorted before trees are compared.
    lines.sort();
    return lines;
}

// Serves the fixture's signed archive and a feed offering it as version 42, at "/feed.xml".
void serveUpdate(LoopbackHttpServer& server, const InstallFixture& f) {
    // The feed item takes the length and signature from the fixture's item, so the offer matches
    // the archive as served.
    server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
    server.answer(QStringLiteral("/feed.xml"), 200,
                  feedXml({feedItem(QStringLiteral("42"), server.url(QStringLiteral("/update.tar.gz")),
                                    f.item.length, f.item.edSignature)})
                      .toUtf8());
}

// The check the user starts, of the feed at `feed` for the app of `f`, with the given limits.
Updater::CheckResult checkAsUser(const InstallFixture& f, const QUrl& feed, const UpdateLimits& limits,
                                 const std::shared_ptr<RecordingUserDriver>& driver,
                                 const UpdateNetwork::TransferPace& pace = {}) {
    // Each call builds a fresh updater with its own empty defaults. No skipped version or earlier
    // check from another test can affect the result.
    TestDelegate delegate;
    delegate.feed = feed.toString();
    UpdaterEnvironment env;
    env.bundlePath = f.installed;
    env.defaults = std::make_shared<MemoryUserDefaults>();
    // The relaunch only reports success and starts nothing.
    env.relaunch = [](const QString&) {
        return true;
    };
    env.limits = limits;
    env.pace = pace;
    // The third argument is false and a recording user driver is passed, so the test reads what
    // would have been shown from driver->shown instead of from windows.
    StandardUpdaterController controller(env, false, &delegate, driver);
    auto check = controller.updater()->runCheck(true);
    // Bounded, so that a check that never ends fails here rather than at the suite's time-out.
    if (!QTest::qWaitFor([&] { return check.isReady(); }, 60000))
        return {Updater::Outcome::Busy, std::nullopt};
    const auto result = QCoro::waitFor(std::move(check));
    if (result.outcome == Updater::Outcome::Installed)
        startOfTheRelaunchedCopy(f.installed);
    return result;
}

} // namespace

// A data table of whole archives. Each row gives the entries, whether the feed states a length,
// the expected error kind, and text that the last shown line must contain.
void UpdaterTest::hostileArchives_data() {
    QTest::addColumn<QList<TarEntry>>("entries");
    QTest::addColumn<bool>("feedGivesLength");
    QTest::addColumn<std::optional<Kind>>("expected"); // nothing: installed
    QTest::addColumn<QString>("says");                 // part of the sentence shown

    const QString program = QStringLiteral("Astrelo.app/Contents/MacOS/AstreloMacLegacy");
    // The feed omits the length, so the archive is bounded only by the 16 KiB download cap. A
    // small release stays under it and installs.
    QTest::newRow("feed without a length, archive under the cap")
        << releaseEntries() << false << std::optional<Kind>() << QString();

    QTest::newRow("program missing") << releaseWithout(program) << true << std::optional(Kind::NoProgram)
                                     << "Contents/MacOS/AstreloMacLegacy is missing";
    QTest::newRow("program not executable")
        << releaseEntries(0644) << true << std::optional(Kind::NoProgram) << "is not executable";
    // The program path is a link to a regular program file inside the app. It is still refused,
    // because the program itself must be a file, not a link.
    QTest::newRow("program is a link")
        << releaseWithout(program) +
               QList<TarEntry>{{TarEntry::File,
                                QStringLiteral("Astrelo.app/Contents/Resources/run"),
                                testProgram,
                                {},
                                0755},
                               {TarEntry::Symlink, program, {}, QStringLiteral("../Resources/run")}}
        << true << std::optional(Kind::NoProgram) << "is not a file";

    // Sixty empty files, plus the folder, program, build.txt and Info.plist, make 64 entries. That
    // is past the 50-entry cap.
    QList<TarEntry> manyFiles;
    for (int i = 0; i < 60; ++i)
        manyFiles.append(
            {TarEntry::File, QStringLiteral("Astrelo.app/Contents/Resources/f%1").arg(i), "", {}});
    QTest::newRow("more entries than the cap")
        << releaseWith(manyFiles) << true << std::optional(Kind::TooLarge) << "more than 50 files";
    // 80 KiB of zeros compresses to very little, so the download stays under 16 KiB. Only the
    // unpacked-size cap of 64 KiB can catch it.
    QTest::newRow("one file past the byte cap")
        << releaseWith({{TarEntry::File,
                         QStringLiteral("Astrelo.app/Contents/Resources/zeros"),
                         QByteArray(80 * 1024, '\0'),
                         {}}})
        << true << std::optional(Kind::TooLarge) << "unpacks to more than 64 KiB";
    // Each 40 KiB file is under 64 KiB, but together they make 80 KiB. The cap must apply to the
    // total, not to each file.
    QTest::newRow("files together past the byte cap")
        << releaseWith({{TarEntry::File,
                         QStringLiteral("Astrelo.app/Contents/Resources/a"),
                         QByteArray(40 * 1024, '\0'),
                         {}},
                        {TarEntry::File,
                         QStringLiteral("Astrelo.app/Contents/Resources/b"),
                         QByteArray(40 * 1024, '\0'),
                         {}}})
        << true << std::optional(Kind::TooLarge) << "unpacks to more than 64 KiB";
    // Random bytes barely compress, so the 24 KiB of noise keeps the gzip above the 16 KiB
    // download cap. With no length in the feed, the download must be stopped as it grows.
    QByteArray noise(24 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char(QRandomGenerator::global()->generate());
    QTest::newRow("feed without a length, download past the cap")
        << releaseWith({{TarEntry::File, QStringLiteral("Astrelo.app/Contents/Resources/noise"), noise, {}}})
        << false << std::optional(Kind::TooLarge) << "goes past 16 KiB";

    // From Astrelo.app/Contents/Resources, "../../.." leads to the folder that holds the app.
    QTest::newRow("link to the app's parent")
        << releaseWith({{TarEntry::Symlink,
                         QStringLiteral("Astrelo.app/Contents/Resources/up"),
                         {},
                         QStringLiteral("../../..")}})
        << true << std::optional(Kind::UnpackFailed) << "Contents/Resources/up points outside the app";
    // From Astrelo.app, "../notes.txt" names the user's notes file that the test writes beside the
    // app.
    QTest::newRow("link to a file beside the app")
        << releaseWith(
               {{TarEntry::Symlink, QStringLiteral("Astrelo.app/notes"), {}, QStringLiteral("../notes.txt")}})
        << true << std::optional(Kind::UnpackFailed) << "points outside";
    // Each link alone looks contained; followed together they leave the app.
    QTest::newRow("chain of links to the app's parent")
        << releaseWith({{TarEntry::Folder, QStringLiteral("Astrelo.app/sub"), {}, {}},
                        {TarEntry::Symlink, QStringLiteral("Astrelo.app/sub/up"), {}, QStringLiteral("..")},
                        {TarEntry::Symlink, QStringLiteral("Astrelo.app/l1"), {}, QStringLiteral("sub/up")},
                        {TarEntry::Symlink, QStringLiteral("Astrelo.app/l2"), {}, QStringLiteral("l1/../x")}})
        << true << std::optional(Kind::UnpackFailed) << "points outside";
    // An absolute target leaves the app however deep the link sits.
    QTest::newRow("absolute link")
        << releaseWith({{TarEntry::Symlink, QStringLiteral("Astrelo.app/etc"), {}, QStringLiteral("/etc")}})
        << true << std::optional(Kind::UnpackFailed) << "points outside";
    // From Astrelo.app/out, "../../.." climbs above the applications folder, past the fixture's
    // folder that holds it.
    QTest::newRow("link out of the work folder")
        << releaseWith(
               {{TarEntry::Symlink, QStringLiteral("Astrelo.app/out"), {}, QStringLiteral("../../..")}})
        << true << std::optional(Kind::UnpackFailed) << "points outside";
    // "inside" points at the app folder itself, which is contained. The file after it would be
    // written through that link and is still refused. The empty text matches any error sentence.
    QTest::newRow("write through a link")
        << releaseWith({{TarEntry::Symlink, QStringLiteral("Astrelo.app/inside"), {}, QStringLiteral(".")},
                        {TarEntry::File, QStringLiteral("Astrelo.app/inside/escape.txt"), "x", {}}})
        << true << std::optional(Kind::UnpackFailed) << "";
    // A hard link whose target lies two levels above the app.
    QTest::newRow("hard link out of the folder")
        << releaseWith({{TarEntry::Hardlink,
                         QStringLiteral("Astrelo.app/h"),
                         {},
                         QStringLiteral("../../outside.txt")}})
        << true << std::optional(Kind::UnpackFailed) << "points outside";
    // Here the entry paths themselves escape, by a leading parent step, a parent step in the
    // middle, or an absolute path, rather than through links.
    QTest::newRow("parent step") << releaseWith({{TarEntry::File, QStringLiteral("../escape.txt"), "x", {}}})
                                 << true << std::optional(Kind::UnpackFailed) << "outside";
    QTest::newRow("parent step inside a path")
        << releaseWith({{TarEntry::File, QStringLiteral("Astrelo.app/../../escape.txt"), "x", {}}}) << true
        << std::optional(Kind::UnpackFailed) << "outside";
    QTest::newRow("absolute path")
        << releaseWith({{TarEntry::File, QStringLiteral("/tmp/astrelo-escape.txt"), "x", {}}}) << true
        << std::optional(Kind::UnpackFailed) << "outside";

    // The set-user-ID, set-group-ID and sticky modes are not a reason to refuse. The install
    // succeeds, and the end of hostileArchives checks that no installed entry kept those bits.
    QTest::newRow("set-user-ID, set-group-ID and sticky bits are dropped")
        << releaseWith(
               {{TarEntry::File, QStringLiteral("Astrelo.app/Contents/MacOS/helper"), testProgram, {}, 04755},
                {TarEntry::File,
                 QStringLiteral("Astrelo.app/Contents/MacOS/group-helper"),
                 testProgram,
                 {},
                 02755},
                {TarEntry::Folder, QStringLiteral("Astrelo.app/Contents/Shared"), {}, {}, 01777}})
        << true << std::optional<Kind>() << QString();
}

// Each archive is signed with the app's key and offered by a feed, so only the checks inside the
// archive and the limits stand between it and the app folder.
void UpdaterTest::hostileArchives() {
    QFETCH(QList<TarEntry>, entries);
    QFETCH(bool, feedGivesLength);
    QFETCH(std::optional<Kind>, expected);
    QFETCH(QString, says);

    // Two bait files are written. outside.txt sits in the fixture's folder, where the hard-link
    // row points, and notes.txt sits beside the app, where the link rows point.
    InstallFixture f;
    writeFile(f.dir.path() + QStringLiteral("/outside.txt"), "keep");
    writeFile(f.applications + QStringLiteral("/notes.txt"), "the user's notes");
    QList<TarEntry> all = entries;
    // The release's Info.plist, which carries the app's public key, goes in at index 1, after the
    // app folder entry. The signature check then passes for every row.
    all.insert(1, {TarEntry::File,
                   QStringLiteral("Astrelo.app/Contents/Info.plist"),
                   readFile(f.dir.path() + QStringLiteral("/release/Astrelo.app/Contents/Info.plist")),
                   {}});
    writeTarGz(f.archive, all);
    f.sign();
    // Taken after the archive is written and signed, before any check, so a failed attempt can be
    // held to leaving this folder exactly as it was.
    const QStringList applicationsBefore = tree(f.applications);
    // Lines for the app itself are filtered out, so the same comparison also works after a
    // successful install, which changes the app.
    const QStringList userFilesBefore = tree(f.dir.path() + QStringLiteral("/Applications"))
                                            .filter(QRegularExpression(QStringLiteral("^(?!Astrelo\\.app)")));

    LoopbackHttpServer server;
    server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
    // The length is the real file size, so when it is kept only the archive's content can fail.
    QString item = feedItem(QStringLiteral("42"), server.url(QStringLiteral("/update.tar.gz")),
                            QFileInfo(f.archive).size(), f.item.edSignature);
    if (!feedGivesLength)
        item.remove(QRegularExpression(QStringLiteral(" length=\"\\d+\"")));
    server.answer(QStringLiteral("/feed.xml"), 200, feedXml({item}).toUtf8());
    auto driver = std::make_shared<RecordingUserDriver>();
    const auto result = checkAsUser(f, server.url(QStringLiteral("/feed.xml")),
                                    UpdateLimits{64 * 1024, 50, 16 * 1024}, driver);

    QCOMPARE(result.error ? std::optional(result.error->kind) : std::nullopt, expected);
    // An empty `says` is contained in any text, so rows without a sentence only check the error
    // kind.
    QVERIFY2(driver->shown.last().contains(says), qPrintable(driver->shown.last()));
    QCOMPARE(tree(f.dir.path() + QStringLiteral("/Applications"))
                 .filter(QRegularExpression(QStringLiteral("^(?!Astrelo\\.app)"))),
             userFilesBefore);
    // None of the escape targets from the rows exist or changed, whatever the outcome.
    QCOMPARE(readFile(f.dir.path() + QStringLiteral("/outside.txt")), QByteArray("keep"));
    QVERIFY(!QFile::exists(f.dir.path() + QStringLiteral("/escape.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/astrelo-escape.txt")));
    if (expected) {
        // On failure, the error sentence is the last thing shown. The applications folder, app
        // included, must match the snapshot entry for entry.
        QCOMPARE(driver->shown.last(), QStringLiteral("error ") + result.error->sentence());
        QCOMPARE(tree(f.applications), applicationsBefore);
        return;
    }
    QCOMPARE(result.outcome, Updater::Outcome::Installed);
    QCOMPARE(f.installedBuild(), QByteArray("42"));
    // After a successful install, only the user's notes.txt remains beside the app.
    QCOMPARE(leftovers(f.applications), QStringList{QStringLiteral("notes.txt")});
    QDirIterator it(f.installed, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        struct stat status {};
        ::lstat(QFile::encodeName(it.filePath()).constData(), &status);
        // 07000 covers set-user-ID (04000), set-group-ID (02000) and sticky (01000). Every
        // installed entry must have all three cleared.
        QVERIFY2((status.st_mode & 07000) == 0, qPrintable(it.filePath()));
    }
}

// A feed may announce any size; one that no archive within the limits can have is refused
// before a byte of it is fetched, instead of filling the disk first.
void UpdaterTest::announcedSizePastTheLimitsIsNotDownloaded() {
    InstallFixture f;
    const QStringList before = tree(f.applications);
    LoopbackHttpServer server;
    server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
    // 1 << 40 bytes is 1 TiB, far beyond what the 64 KiB unpacked cap could come from.
    const QString item = feedItem(QStringLiteral("42"), server.url(QStringLiteral("/update.tar.gz")),
                                  qint64(1) << 40, f.item.edSignature);
    server.answer(QStringLiteral("/feed.xml"), 200, feedXml({item}).toUtf8());
    auto driver = std::make_shared<RecordingUserDriver>();
    const auto result = checkAsUser(f, server.url(QStringLiteral("/feed.xml")),
                                    UpdateLimits{64 * 1024, 50, 16 * 1024}, driver);

    QVERIFY(result.error);
    QCOMPARE(result.error->kind, Kind::TooLarge);
    QVERIFY2(driver->shown.last().contains(QStringLiteral("the feed gives its size as 1 TiB")),
             qPrintable(driver->shown.last()));
    // The archive path must never have been requested. The refusal happens on the announced size
    // alone.
    QVERIFY(!server.requests().contains(QStringLiteral("/update.tar.gz")));
    QCOMPARE(tree(f.applications), before);
}

// The feed is held whole in memory to be read, so a server that sends without end is cut off
// (here a valid feed, padded past 8 MiB with a comment, that would otherwise offer build 42).
void UpdaterTest::feedPastItsLimitIsCutOff() {
    InstallFixture f;
    LoopbackHttpServer server;
    server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
    const QString item = feedItem(QStringLiteral("42"), server.url(QStringLiteral("/update.tar.gz")),
                                  QFileInfo(f.archive).size(), f.item.edSignature);
    QByteArray feed = feedXml({item}).toUtf8();
    // 9 << 20 bytes of spaces inside an XML comment keep the document valid and push it past 8
    // MiB. Only the size can refuse it.
    feed.append("<!--" + QByteArray(9 << 20, ' ') + "-->\n");
    server.answer(QStringLiteral("/feed.xml"), 200, feed);
    auto driver = std::make_shared<RecordingUserDriver>();
    // Default limits are used, and the sentence names 8 MiB as the feed's cap.
    const auto result = checkAsUser(f, server.url(QStringLiteral("/feed.xml")), UpdateLimits{}, driver);

    QCOMPARE(result.outcome, Updater::Outcome::Failed);
    QVERIFY(result.error);
    // An oversized feed is reported as FeedUnavailable, like any feed that could not be read, and
    // nothing is installed.
    QCOMPARE(result.error->kind, Kind::FeedUnavailable);
    QVERIFY2(driver->shown.last().contains(QStringLiteral("longer than 8 MiB")),
             qPrintable(driver->shown.last()));
    QCOMPARE(f.installedBuild(), QByteArray("41"));
}

// The new version passes every check but its program cannot be run: the old one goes back in place
// and the companion that is running, which is that old one, stays and says why.
void UpdaterTest::newVersionThatCannotStartIsPutBack() {
    InstallFixture f;
    const QString release = f.dir.path() + QStringLiteral("/release");
    // The program's bytes begin like an executable but are not one. The archive passes every check
    // and still cannot be started.
    writeFile(release + QStringLiteral("/Astrelo.app/Contents/MacOS/AstreloMacLegacy"),
              QByteArray("\x7f"
                         "ELF but not a program"));
    // The release folder is packed again after the program is replaced, and then signed, so the
    // feed's signature matches the broken archive.
    QVERIFY(tarFolder(f.archive, release, appName));
    f.sign();
    const QStringList before = tree(f.applications);

    LoopbackHttpServer server;
    serveUpdate(server, f);
    auto driver = std::make_shared<RecordingUserDriver>();
    TestDelegate delegate;
    delegate.feed = server.url(QStringLiteral("/feed.xml")).toString();
    UpdaterEnvironment env;
    env.bundlePath = f.installed;
    env.defaults = std::make_shared<MemoryUserDefaults>();
    QStringList started; // the build in the folder at each relaunch
    // Before starting the real program, the relaunch records which build sits in the app folder at
    // that moment. A second relaunch of the old build would show up as a second entry.
    env.relaunch = [&](const QString& path) {
        started.append(QString::fromUtf8(readFile(path + QStringLiteral("/Contents/Resources/build.txt"))));
        return UpdaterEnvironment::startProgram(path);
    };
    StandardUpdaterController controller(env, false, &delegate, driver);

    // The wait here is unbounded, unlike checkAsUser.
    const auto result = QCoro::waitFor(controller.updater()->runCheck(true));

    // Exactly one relaunch was tried, with build 42 in place. The old build was not relaunched
    // after the failure.
    QCOMPARE(started, QStringList{QStringLiteral("42")});
    QCOMPARE(result.outcome, Updater::Outcome::Failed);
    QCOMPARE(result.error->kind, Kind::NewVersionDidNotStart);
    // The progress is dismissed before the error is shown. The error comes after the whole
    // install-and-start attempt, not during it.
    QCOMPARE(driver->shown,
             (QStringList{QStringLiteral("checking"), QStringLiteral("offer 42"),
                          QStringLiteral("downloading"), QStringLiteral("installing"),
                          QStringLiteral("dismiss"), QStringLiteral("error ") + result.error->sentence()}));
    QVERIFY(result.error->sentence().contains(QStringLiteral("previous version was put back")));
    // The whole applications folder, contents and modes, matches what it was before, so the
    // put-back restores the old app exactly.
    QCOMPARE(tree(f.applications), before);
    QCOMPARE(f.installedBuild(), QByteArray("41"));
    QVERIFY(!controller.updater()->sessionInProgress());
}

void UpdaterTest::checks_data() {
    // For "404", the fixture still builds an archive, but no feed is registered on the server.
    QTest::addColumn<QString>("offered"); // build in the feed; "404" for a missing feed
    QTest::addColumn<bool>("signedByApp");
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<int>("outcome");
    // Shown lines are compared as prefixes. "error" therefore accepts any "error <sentence>", and
    // "offer 42" any offer line for 42.
    QTest::addColumn<QStringList>("shown"); // "error" matches any error sentence
    QTest::addColumn<QString>("buildAfter");

    using O = Updater::Outcome;
    // The user's choice travels as an int and is turned back into an UpdateChoice in checks().
    const int install = int(UpdateChoice::Install);
    QTest::newRow("user: up to date") << "41" << true << true << install << "" << int(O::UpToDate)
                                      << QStringList{"checking", "up to date"} << "41";
    QTest::newRow("user: install and relaunch")
        << "42" << true << true << install << "" << int(O::Installed)
        << QStringList{"checking", "offer 42", "downloading", "installing", "dismiss"} << "42";
    QTest::newRow("user: bad signature refused")
        << "42" << false << true << install << "" << int(O::Failed)
        << QStringList{"checking", "offer 42", "downloading", "installing", "error"} << "41";
    QTest::newRow("user: feed missing") << "404" << true << true << install << "" << int(O::Failed)
                                        << QStringList{"checking", "error"} << "41";
    QTest::newRow("user: skip") << "42" << true << true << int(UpdateChoice::SkipThisVersion) << ""
                                << int(O::Skipped) << QStringList{"checking", "offer 42"} << "41";
    // The version is stored as skipped, yet a check the user starts still offers it. The driver
    // answers Remind Me Later.
    QTest::newRow("user: skipped version offered again")
        << "42" << true << true << int(UpdateChoice::RemindLater) << "42" << int(O::RemindLater)
        << QStringList{"checking", "offer 42"} << "41";
    QTest::newRow("background: up to date is silent")
        << "41" << true << false << install << "" << int(O::UpToDate) << QStringList{} << "41";
    QTest::newRow("background: failure is silent")
        << "404" << true << false << install << "" << int(O::Failed) << QStringList{} << "41";
    // A background check silently passes over the skipped version, giving NotOffered and showing
    // nothing.
    QTest::newRow("background: skipped version not offered")
        << "42" << true << false << install << "42" << int(O::NotOffered) << QStringList{} << "41";
    QTest::newRow("background: offers a new version")
        << "42" << true << false << int(UpdateChoice::RemindLater) << "" << int(O::RemindLater)
        << QStringList{"offer 42"} << "41";
}

void UpdaterTest::checks() {
    QFETCH(QString, offered);
    QFETCH(bool, signedByApp);
    QFETCH(bool, byUser);
    QFETCH(int, choice);
    QFETCH(QString, skipped);
    QFETCH(int, outcome);
    QFETCH(QStringList, shown);
    QFETCH(QString, buildAfter);

    // The fixture's archive holds the offered build. The "404" rows fall back to 42, since no feed
    // points at their archive anyway.
    InstallFixture f(offered == u"404" ? QStringLiteral("42") : offered);
    LoopbackHttpServer server;
    TestSigningKey stranger;
    // The unsigned row signs the same archive with an unrelated key, so size and content are right
    // and only the key is wrong.
    const QString signature = signedByApp ? f.key.signFile(f.archive) : stranger.signFile(f.archive);
    server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
    if (offered != u"404")
        server.answer(QStringLiteral("/feed.xml"), 200,
                      feedXml({feedItem(offered, server.url(QStringLiteral("/update.tar.gz")),
                                        QFileInfo(f.archive).size(), signature)})
                          .toUtf8());

    auto defaults = std::make_shared<MemoryUserDefaults>();
    // The skipped version is stored before the controller exists, so the updater finds it already
    // in its defaults.
    if (!skipped.isEmpty())
        defaults->setValue(Updater::skippedVersionKey, skipped);
    auto driver = std::make_shared<RecordingUserDriver>();
    driver->choice = UpdateChoice(choice);
    TestDelegate delegate;
    delegate.feed = server.url(QStringLiteral("/feed.xml")).toString();
    UpdaterEnvironment env;
    env.bundlePath = f.installed;
    env.defaults = defaults;
    // Each relaunch is logged in the delegate's own event list. The expected list puts the
    // delegate's "will relaunch" before it.
    env.relaunch = [&](const QString& path) {
        delegate.events.append(QStringLiteral("relaunch ") + path);
        return true;
    };
    StandardUpdaterController controller(env, false, &delegate, driver);

    const auto result = QCoro::waitFor(controller.updater()->runCheck(byUser));
    if (result.outcome == Updater::Outcome::Installed)
        startOfTheRelaunchedCopy(f.installed);

    QCOMPARE(int(result.outcome), outcome);
    // Sizes are compared first, so a missing or extra shown line fails even when every present
    // line matches its prefix.
    QCOMPARE(driver->shown.size(), shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
        QVERIFY2(driver->shown[i].startsWith(shown[i]), qPrintable(driver->shown[i]));
    QCOMPARE(f.installedBuild(), buildAfter.toUtf8());
    QCOMPARE(leftovers(f.applications), QStringList());
    const QStringList relaunched{QStringLiteral("will relaunch"), QStringLiteral("relaunch ") + f.installed};
    QCOMPARE(delegate.events, result.outcome == Updater::Outcome::Installed ? relaunched : QStringList());
    // Skipping stores the offered version in the defaults, where a later background check finds
    // it.
    if (result.outcome == Updater::Outcome::Skipped)
        QCOMPARE(defaults->value(Updater::skippedVersionKey).toString(), offered);
    // Every offer passes the item's release notes to the driver.
    if (shown.contains(QStringLiteral("offer 42")))
        QVERIFY(driver->lastNotes.contains(QStringLiteral("Fixes for build 42")));
}

void UpdaterTest::backgroundChecksFollowTheSettings() {
    InstallFixture f;
    auto defaults = std::make_shared<MemoryUserDefaults>();
    QDateTime now = QDateTime::currentDateTimeUtc();
    UpdaterEnvironment env;
    env.bundlePath = f.installed;
    env.defaults = defaults;
    // The lambda reads the local `now` by reference. Advancing `now` later moves the updater's
    // clock without any waiting.
    env.now = [&] {
        return now;
    };
    TestDelegate delegate;
    delegate.feed = QStringLiteral("http://192.0.2.1/feed.xml"); // refused by the transport rule, no traffic
    // The second argument is false, so this controller never schedules a background check, even
    // after automatic checks are turned on.
    StandardUpdaterController notStarted(env, false, &delegate, std::make_shared<RecordingUserDriver>());
    notStarted.updater()->setAutomaticallyChecksForUpdates(true);
    QVERIFY(!notStarted.updater()->scheduledCheckDelay());

    // This controller shares the defaults just written, and it does schedule background checks.
    StandardUpdaterController controller(env, true, &delegate, std::make_shared<RecordingUserDriver>());
    Updater* updater = controller.updater();
    QVERIFY(updater->automaticallyChecksForUpdates()); // kept in the user defaults
    QVERIFY(updater->scheduledCheckDelay());
    QCOMPARE(*updater->scheduledCheckDelay(), std::chrono::milliseconds(0)); // never checked: due now

    // The background check fails on the refused address and still records the time of the attempt.
    const auto result = QCoro::waitFor(updater->runCheck(false));
    QCOMPARE(result.error->kind, Kind::InsecureAddress);
    QCOMPARE(updater->lastUpdateCheckDate(), now);
    QVERIFY(*updater->scheduledCheckDelay() > std::chrono::hours(23)); // a failed check counts too

    // Twenty hours after that check, turning checks on again re-plans the schedule. The expected
    // delay of about 240 minutes fits a day between checks less the 20 hours that passed.
    now = now.addSecs(20 * 3600);
    updater->setAutomaticallyChecksForUpdates(true);
    // The timer may round a long interval by a little.
    QVERIFY(*updater->scheduledCheckDelay() > std::chrono::minutes(239));
    QVERIFY(*updater->scheduledCheckDelay() < std::chrono::minutes(241));

    // Turning checks off drops the schedule and stores false in the defaults. The downloads
    // setting is stored the same way.
    updater->setAutomaticallyChecksForUpdates(false);
    QVERIFY(!updater->scheduledCheckDelay());
    QVERIFY(!defaults->value(Updater::automaticChecksKey).toBool());
    updater->setAutomaticallyDownloadsUpdates(true);
    QVERIFY(defaults->value(Updater::automaticDownloadsKey).toBool());
}

void UpdaterTest::releaseScriptMakesWhatTheUpdaterAccepts() {
    // The script is found through an environment variable that the build sets for the test.
    const QString script =
        qEnvironmentVariable("ASTRELO_TEST_SOURCE_DIR") + QStringLiteral("/scripts/sign-update");
    QTemporaryDir dir;
    // macOS's tar, as far as it matters here: unless COPYFILE_DISABLE is 1 it packs an AppleDouble
    // "._" file of extended attributes beside what it is given.
    const QString bin = dir.path() + QStringLiteral("/bin");
    // A shim placed ahead of the real tar. Unless COPYFILE_DISABLE is 1, it writes a "._" file
    // named after its fifth argument into the folder given as its fourth, and adds that file to
    // the list. It then runs the real tar, found when the test starts.
    writeFile(bin + QStringLiteral("/tar"),
              QStringLiteral("#!/bin/sh\n"
                             "if [ \"${COPYFILE_DISABLE:-}\" != 1 ]; then\n"
                             "  printf 'attributes' > \"$4/._$5\"; set -- \"$@\" \"._$5\"\n"
                             "fi\n"
                             "exec %1 \"$@\"\n")
                  .arg(QStandardPaths::findExecutable(QStringLiteral("tar")))
                  .toUtf8());
    // The shim only has to be readable and executable by its owner to run.
    QFile::setPermissions(bin + QStringLiteral("/tar"), QFile::ReadOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The shim's folder is put first on PATH, so the script picks up the shim rather than the
    // system tar.
    environment.insert(QStringLiteral("PATH"), bin + u':' + environment.value(QStringLiteral("PATH")));
    const auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.path());
        process.start(script, arguments);
        // A hung script ends the wait after 30 seconds. The exit-code check then fails.
        process.waitForFinished(30000);
        // QCOMPARE returns from the enclosing function on failure, which must return void, and run
        // returns a QString. The check is wrapped in a void lambda: a failure is recorded and run
        // still returns the output.
        [&] {
            QCOMPARE(process.exitCode(), 0);
        }();
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    // keygen writes the private key to release.pem and prints a line with the public key.
    const QString keyLine = run({QStringLiteral("keygen"), QStringLiteral("release.pem")}).trimmed();
    QVERIFY(keyLine.startsWith(QStringLiteral("SUPublicEDKey: ")));
    // 15 is the length of "SUPublicEDKey: ", so the rest of the line is the key itself.
    const QString publicKey = keyLine.mid(15);

    const QString applications = dir.path() + QStringLiteral("/Applications");
    // Both app folders carry the script's public key: 41 installed, 42 to be released.
    const QString installed = makeAppFolder(applications, appName, QStringLiteral("41"), publicKey);
    const QString release =
        makeAppFolder(dir.path() + QStringLiteral("/release"), appName, QStringLiteral("42"), publicKey);
    writeFile(dir.path() + QStringLiteral("/notes.html"), "<p>Faster & safer</p>");
    // The archive is packed with the shim on PATH, so the install below checks what the script
    // really produces in that environment.
    run({QStringLiteral("archive"), release, QStringLiteral("update.tar.gz")});
    // The arguments are key, archive, build, display version, archive URL and notes file. The URL
    // has an "&" that the item must escape, for the query to survive parsing as a=1&b=2.
    const QString item = run({QStringLiteral("item"), QStringLiteral("release.pem"),
                              QStringLiteral("update.tar.gz"), QStringLiteral("42"), QStringLiteral("1.42"),
                              QStringLiteral("https://download.astrelo.app/app/v1/u.tar.gz?a=1&b=2"),
                              QStringLiteral("notes.html")});

    const auto items = Appcast::parse(feedXml({item}).toUtf8());
    QVERIFY(items);
    QCOMPARE(items->size(), 1);
    const AppcastItem& parsed = items->first();
    QCOMPARE(parsed.version, QStringLiteral("42"));
    QCOMPARE(parsed.displayVersion(), QStringLiteral("1.42"));
    QCOMPARE(parsed.archiveUrl.query(), QStringLiteral("a=1&b=2"));
    // The notes file's text is embedded in the item and comes back unchanged, "&" included.
    QCOMPARE(parsed.releaseNotes, QStringLiteral("<p>Faster & safer</p>"));
    QVERIFY(Appcast::newestUpdate(*items, QStringLiteral("41")));

    // The script's archive and signature install without error.
    QCOMPARE(
        UpdateInstaller::installArchive(dir.path() + QStringLiteral("/update.tar.gz"), parsed, installed),
        std::nullopt);
    QCOMPARE(readFile(installed + QStringLiteral("/Contents/Resources/build.txt")), QByteArray("42"));
}

// Requests still waiting for an answer go with their network access manager, as when the updater
// goes mid-check; the fetch and the download waiting on them end then too, as failures.
void UpdaterTest::requestsEndWithTheirManager() {
    // Connections are accepted but no byte is ever sent, so both transfers wait for an answer that
    // never comes.
    QTcpServer silent; // takes the connections and never answers
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(silent.serverPort()));
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.tar.gz"));
    // The default pace is used. The test ends long before it could stop anything.
    const UpdateNetwork::TransferPace pace;
    const qint64 maxBytes = 1 << 20;
    auto network = std::make_unique<QNetworkAccessManager>();
    auto fetch = UpdateNetwork::fetch(network.get(), url, maxBytes, pace);
    auto download = UpdateNetwork::download(network.get(), url, archive, -1, pace);
    // 50 ms gives both requests time to connect while neither can finish.
    QTest::qWait(50);
    QVERIFY(!fetch.isReady());
    QVERIFY(!download.isReady());
    // Once the manager is destroyed, both tasks are ready at once, before any further event loop
    // runs.
    network.reset();
    QVERIFY(fetch.isReady());
    QVERIFY(download.isReady());
    // The fetch ends with an error text and the download with a DownloadFailure. Neither ends as
    // success or is left pending.
    QVERIFY(std::holds_alternative<QString>(QCoro::waitFor(std::move(fetch))));
    QVERIFY(std::holds_alternative<UpdateNetwork::DownloadFailure>(QCoro::waitFor(std::move(download))));
}

void UpdaterTest::installedModes_data() {
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("archived");
    QTest::addColumn<int>("installed");
    // Each row gives the archived mode and the installed one. For example, 0777 becomes 0755, 0664
    // becomes 0644, 04777 becomes 0755 and 01777 becomes 0755, while private or read-only modes
    // such as 0700, 0600 and 0444 stay as they are.
    QTest::newRow("folder open to all") << true << 0777 << 0755;
    QTest::newRow("folder open to the group") << true << 0775 << 0755;
    QTest::newRow("sticky folder open to all") << true << 01777 << 0755;
    QTest::newRow("set-group-ID folder") << true << 02775 << 0755;
    QTest::newRow("private folder") << true << 0700 << 0700;
    QTest::newRow("program open to all") << false << 0777 << 0755;
    QTest::newRow("file open to all") << false << 0666 << 0644;
    QTest::newRow("file open to the group") << false << 0664 << 0644;
    QTest::newRow("set-user-ID program open to all") << false << 04777 << 0755;
    QTest::newRow("private file") << false << 0600 << 0600;
    QTest::newRow("read-only file") << false << 0444 << 0444;
}

// Whatever the archive says, no other user may change what is installed: no write for group or
// others, and no set-user-ID, set-group-ID or sticky bit.
void UpdaterTest::installedModes() {
    QFETCH(bool, folder);
    QFETCH(int, archived);
    QFETCH(int, installed);
    InstallFixture f;
    const QString path = QStringLiteral("Astrelo.app/Contents/Resources/entry");
    QList<TarEntry> entries = releaseEntries();
    // With the Info.plist at index 1, entries[0] is the app folder and entries[2] is the program,
    // which the next lines loosen.
    entries.insert(1, {TarEntry::File,
                       QStringLiteral("Astrelo.app/Contents/Info.plist"),
                       readFile(f.dir.path() + QStringLiteral("/release/Astrelo.app/Contents/Info.plist")),
                       {}});
    // The app folder and its program as loose as the entry under test.
    entries[0].mode = 0777;
    entries[2].mode = 0777;
    entries.append(folder ? TarEntry{TarEntry::Folder, path, {}, {}, archived}
                          : TarEntry{TarEntry::File, path, "x", {}, archived});
    writeTarGz(f.archive, entries);
    f.sign();
    LoopbackHttpServer server;
    serveUpdate(server, f);
    auto driver = std::make_shared<RecordingUserDriver>();
    const auto result = checkAsUser(f, server.url(QStringLiteral("/feed.xml")), UpdateLimits{}, driver);

    QCOMPARE(result.outcome, Updater::Outcome::Installed);
    // lstat with a 07777 mask keeps the permission and special bits and drops the type bits, so
    // the result compares directly with the table.
    const auto mode = [&](const QString& relative) {
        struct stat status {};
        ::lstat(QFile::encodeName(f.installed + u'/' + relative).constData(), &status);
        return int(status.st_mode & 07777);
    };
    QCOMPARE(mode(QStringLiteral("Contents/Resources/entry")), installed);
    // An empty relative path names the app folder itself, archived as 0777 and expected as 0755.
    QCOMPARE(mode(QString()), 0755);
    QCOMPARE(mode(QStringLiteral("Contents/MacOS/AstreloMacLegacy")), 0755);
}

namespace {

// A release of build 42 served by a threaded server whose answers a test can make slow, endless or
// redirected, by path:
//   /feed.xml, /notes.html, /update.tar.gz   the release itself
//   /trickle/<path>    the answer's head, then its body a byte every 20 ms
//   /silent/<path>     nothing at all
//   /endless/<path>    200 and bytes without end, closed-delimited
//   /chunked/<path>    200 and chunks without end
//   /r<status>-<n>/<path>  a chain of n redirects with that status, then <path>
//   /away/<path>       a redirect to plain HTTP on another host
//   /nowhere/<path>    a redirect without a Location
struct ShapedRelease {
    InstallFixture f;
    // These three paths may be replaced by shaped ones before check(), such as
    // "/trickle/feed.xml".
    QString feedAt = QStringLiteral("/feed.xml");
    QString notesAt = QStringLiteral("/notes.html");
    QString archiveAt = QStringLiteral("/update.tar.gz");
    // When false, the feed item's length attribute is removed, and the archive's size is then
    // bounded only by the limits.
    bool feedGivesLength = true;
    // Plain answers by path. The server's handler reads them, and the shaped paths look up the
    // body they wrap by stripping their prefix.
    std::map<QString, QByteArray> bodies;
    std::unique_ptr<ThreadedHttpServer> server;

    void serve() {
        bodies = {{QStringLiteral("/notes.html"), "<p>Notes of build 42</p>"},
                  {QStringLiteral("/update.tar.gz"), readFile(f.archive)}};
        // The handler calls the static answer with this release's bodies, so shaped paths can wrap
        // any of them.
        server = std::make_unique<ThreadedHttpServer>(
            [this](ThreadedHttpServer::Exchange& e) { answer(e, e.path, bodies); });
        // Written before the first request, which comes once the server's address is known.
        QString item =
            QStringLiteral("<item><sparkle:version>42</sparkle:version>"
                           "<sparkle:releaseNotesLink>%1</sparkle:releaseNotesLink>"
                           "<enclosure url=\"%2\" length=\"%3\" sparkle:edSignature=\"%4\"/></item>")
                .arg(server->url(notesAt).toString(), server->url(archiveAt).toString())
                .arg(f.item.length)
                .arg(f.item.edSignature);
        if (!feedGivesLength)
            item.remove(QRegularExpression(QStringLiteral(" length=\"\\d+\"")));
        bodies[QStringLiteral("/feed.xml")] = feedXml({item}).toUtf8();
    }

    static void answer(ThreadedHttpServer::Exchange& e, const QString& path,
                       const std::map<QString, QByteArray>& bodies) {
        // The captures are the status, the number of hops left, and the path after them.
        const QRegularExpressionMatch redirect =
            QRegularExpression(QStringLiteral("^/r(\\d+)-(\\d+)(/.*)$")).match(path);
        if (redirect.hasMatch()) {
            const int left = redirect.captured(2).toInt();
            // Each hop takes one off the count: /r302-3/feed.xml redirects to /r302-2/feed.xml,
            // then /r302-1/feed.xml, then /feed.xml. That makes three redirects.
            const QString next = left > 1 ? QStringLiteral("/r%1-%2%3")
                                                .arg(redirect.captured(1))
                                                .arg(left - 1)
                                                .arg(redirect.captured(3))
                                          : redirect.captured(3);
            e.head(redirect.captured(1).toInt(), "Location: " + next.toUtf8() + "\r\nContent-Length: 0\r\n");
        } else if (path.startsWith(QLatin1String("/away/"))) {
            e.head(302, "Location: http://updates.example.invalid" + path.mid(5).toUtf8() +
                            "\r\nContent-Length: 0\r\n");
        } else if (path.startsWith(QLatin1String("/nowhere/"))) {
            e.head(302, "Content-Length: 0\r\n");
        } else if (path.startsWith(QLatin1String("/silent/"))) {
            // Silence for 120 s, far beyond the one-second window the pace allows.
            e.pause(120000);
        } else if (path.startsWith(QLatin1String("/trickle/"))) {
            // mid(8) drops "/trickle". A name with no body trickles 4096 filler bytes instead.
            const QByteArray body =
                bodies.count(path.mid(8)) ? bodies.at(path.mid(8)) : QByteArray(4096, 'x');
            // One byte every 20 ms is about 50 bytes a second, well below 1 KiB in the one-second
            // window. The loop ends as soon as a pause or send reports the client gone.
            if (e.head(200, "Content-Length: " + QByteArray::number(body.size()) + "\r\n"))
                for (qsizetype i = 0; i < body.size() && e.pause(20) && e.send(body.mid(i, 1)); ++i) {
                }
        } else if (path.startsWith(QLatin1String("/endless/"))) {
            // With no length, the answer is delimited only by closing the connection, and each
            // send is 64 KiB.
            const QByteArray block(64 * 1024, '<');
            if (e.head(200))
                while (e.send(block)) {
                }
        } else if (path.startsWith(QLatin1String("/chunked/"))) {
            // "10000" is hexadecimal for 65536, the size of the 64 KiB body that follows. No
            // closing zero-size chunk is ever sent.
            const QByteArray chunk = "10000\r\n" + QByteArray(64 * 1024, '<') + "\r\n";
            if (e.head(200, "Transfer-Encoding: chunked\r\n"))
                while (e.send(chunk)) {
                }
        } else if (bodies.count(path)) {
            e.answer(200, bodies.at(path));
        } else {
            e.answer(404, "not found");
        }
    }

    Updater::CheckResult check(const std::shared_ptr<RecordingUserDriver>& driver) {
        serve();
        UpdateLimits limits;
        // 4 << 20 is 4 MiB, the cap for an archive whose feed gives no length.
        limits.maxDownloadBytes = 4 << 20;
        // A second's window, so that the slow answers fail fast; every sound answer here takes less.
        UpdateNetwork::TransferPace pace;
        pace.window = std::chrono::milliseconds(1000);
        // Fewer than 1024 bytes within the 1000 ms window fails the transfer, which matches the
        // "less than 1 KiB in 1 s" sentences.
        pace.minimumBytes = 1024;
        // The feed is fetched from feedAt, so the feed itself can be the shaped answer.
        return checkAsUser(f, server->url(feedAt), limits, driver, pace);
    }
};

} // namespace

void UpdaterTest::slowAndHugeAnswers_data() {
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<bool>("feedGivesLength");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("says");
    // A bound of 0 skips the bytesSent check for rows that are cut off by pace rather than size.
    QTest::addColumn<qint64>("maxSent"); // what the server may hand over before it is cut off; 0: any

    using O = Updater::Outcome;
    const int failed = int(O::Failed);
    const int installed = int(O::Installed);
    // The kernel's socket buffers hold a few MiB on either side beyond what the updater reads.
    const qint64 slack = 16 << 20;
    QTest::newRow("feed a byte at a time")
        << "/trickle/feed.xml"
        << "/notes.html"
        << "/update.tar.gz" << true << failed << "the server sent less than 1 KiB in 1 s" << qint64(0);
    QTest::newRow("feed never answered")
        << "/silent/feed.xml"
        << "/notes.html"
        << "/update.tar.gz" << true << failed << "the server sent less than 1 KiB in 1 s" << qint64(0);
    // The bound is 8 MiB for the feed plus 16 MiB of slack, which makes 24 MiB.
    QTest::newRow("feed without end, chunked")
        << "/chunked/feed.xml"
        << "/notes.html"
        << "/update.tar.gz" << true << failed << "longer than 8 MiB" << (8 << 20) + slack;
    QTest::newRow("feed without end or length")
        << "/endless/feed.xml"
        << "/notes.html"
        << "/update.tar.gz" << true << failed << "longer than 8 MiB" << (8 << 20) + slack;
    // Release notes are a nicety: the offer comes without them.
    QTest::newRow("notes a byte at a time") << "/feed.xml"
                                            << "/trickle/notes.html"
                                            << "/update.tar.gz" << true << installed << "" << qint64(0);
    // Endless notes are cut off at the same 8 MiB as a feed, and the install still goes ahead.
    QTest::newRow("notes without end, chunked")
        << "/feed.xml"
        << "/chunked/notes.html"
        << "/update.tar.gz" << true << installed << "" << (8 << 20) + slack;
    QTest::newRow("archive a byte at a time")
        << "/feed.xml"
        << "/notes.html"
        << "/trickle/update.tar.gz" << true << failed
        << "could not be downloaded (the server sent less than 1 KiB in 1 s)" << qint64(0);
    QTest::newRow("archive never answered")
        << "/feed.xml"
        << "/notes.html"
        << "/silent/update.tar.gz" << true << failed << "the server sent less than 1 KiB in 1 s" << qint64(0);
    // With no length in the feed, the 4 MiB cap is what stops the endless archive.
    QTest::newRow("archive without end or length, feed without length")
        << "/feed.xml"
        << "/notes.html"
        << "/endless/update.tar.gz" << false << failed << "goes past 4 MiB" << (4 << 20) + slack;
    // The feed states the real archive size, so the download fails soon after passing it, and only
    // the slack is allowed as the bound.
    QTest::newRow("archive without end, chunked, past the feed's length")
        << "/feed.xml"
        << "/notes.html"
        << "/chunked/update.tar.gz" << true << failed << "does not have the announced size" << slack;
}

// Every transfer ends: a sender that trickles or says nothing is cut off by the pace, one that
// sends without end by the limits, and what it can hand over meanwhile stays near the limits.
void UpdaterTest::slowAndHugeAnswers() {
    QFETCH(QString, feed);
    QFETCH(QString, notes);
    QFETCH(QString, archive);
    QFETCH(bool, feedGivesLength);
    QFETCH(int, outcome);
    QFETCH(QString, says);
    QFETCH(qint64, maxSent);
    ShapedRelease release;
    release.feedAt = feed;
    release.notesAt = notes;
    release.archiveAt = archive;
    release.feedGivesLength = feedGivesLength;
    auto driver = std::make_shared<RecordingUserDriver>();

    const auto result = release.check(driver);

    QCOMPARE(int(result.outcome), outcome);
    // An empty `says` matches any last line. The notes rows are only held to the outcome.
    QVERIFY2(driver->shown.last().contains(says), qPrintable(driver->shown.last()));
    // bytesSent counts what the server managed to write, so it bounds how much a sender can push
    // before being cut off.
    if (maxSent > 0)
        QVERIFY2(release.server->bytesSent() <= maxSent,
                 qPrintable(QString::number(release.server->bytesSent())));
    // A failure must leave build 41 in place, and every row must leave nothing behind beside the
    // app.
    QCOMPARE(release.f.installedBuild(), outcome == int(Updater::Outcome::Installed) ? "42" : "41");
    QCOMPARE(leftovers(release.f.applications), QStringList());
}

void UpdaterTest::redirects_data() {
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("says"); // empty: installed
    QTest::newRow("one redirect") << "/r302-1/feed.xml"
                                  << "/update.tar.gz"
                                  << "";
    QTest::newRow("three redirects") << "/r302-3/feed.xml"
                                     << "/r302-3/update.tar.gz"
                                     << "";
    // Ten hops each are the most allowed. The feed and the archive also use different redirect
    // statuses.
    QTest::newRow("ten redirects") << "/r301-10/feed.xml"
                                   << "/r307-10/update.tar.gz"
                                   << "";
    QTest::newRow("see other, permanent") << "/r303-2/feed.xml"
                                          << "/r308-2/update.tar.gz"
                                          << "";
    // An eleventh hop is one past the ten allowed, and the check fails with that reason.
    QTest::newRow("eleven redirects") << "/r302-11/feed.xml"
                                      << "/update.tar.gz"
                                      << "(the server redirected more than 10 times)";
    QTest::newRow("archive after eleven redirects") << "/feed.xml"
                                                    << "/r302-11/update.tar.gz"
                                                    << "(the server redirected more than 10 times)";
    QTest::newRow("feed redirected to plain HTTP elsewhere")
        << "/away/feed.xml"
        << "/update.tar.gz"
        << "(the redirect to http://updates.example.invalid/feed.xml was refused: updates are fetched "
           "over HTTPS only)";
    // Two hops inside the server are followed, and then /away/update.tar.gz redirects to plain
    // HTTP on another host, which is refused.
    QTest::newRow("archive redirected to plain HTTP elsewhere")
        << "/feed.xml"
        << "/r302-2/away/update.tar.gz"
        << "was refused: updates are fetched over HTTPS only";
    // A 302 without a Location header cannot be followed, and the refusal says so.
    QTest::newRow("redirect without a place") << "/nowhere/feed.xml"
                                              << "/update.tar.gz"
                                              << "(the server redirected without saying where to)";
}

// Redirects are followed hop by hop within the transport rule, up to ten of them, and a refusal
// says why.
void UpdaterTest::redirects() {
    QFETCH(QString, feed);
    QFETCH(QString, archive);
    QFETCH(QString, says);
    ShapedRelease release;
    release.feedAt = feed;
    release.archiveAt = archive;
    auto driver = std::make_shared<RecordingUserDriver>();

    const auto result = release.check(driver);

    // Rows with empty text expect an install, and the notes, fetched through the same server,
    // still reach the driver.
    if (says.isEmpty()) {
        QCOMPARE(result.outcome, Updater::Outcome::Installed);
        QVERIFY(driver->lastNotes.contains(QStringLiteral("Notes of build 42")));
        QCOMPARE(release.f.installedBuild(), QByteArray("42"));
        return;
    }
    QCOMPARE(result.outcome, Updater::Outcome::Failed);
    QVERIFY2(driver->shown.last().contains(says), qPrintable(driver->shown.last()));
    QCOMPARE(release.f.installedBuild(), QByteArray("41"));
}

void UpdaterTest::leftoversGoAfterAnAttempt_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("none") << "";
    // After the "none" row comes one row per kind in leftoverKinds, each left behind before the
    // attempt.
    for (const QString& kind : leftoverKinds)
        QTest::newRow(qPrintable(kind)) << kind;
}

// An attempt that fails (here: a release signed by a stranger) clears what earlier ones left,
// however it is made, and touches nothing that is not the updater's: not the user's files beside
// the app, not names like its own that are links or not quite its own, not what a link points to.
void UpdaterTest::leftoversGoAfterAnAttempt() {
    QFETCH(QString, kind);
    InstallFixture f;
    TestSigningKey stranger;
    // The archive stays as it is, but its signature comes from an unrelated key, so the attempt
    // fails on BadSignature after the download.
    f.item.edSignature = stranger.signFile(f.archive);
    const QString userFolder = f.dir.path() + QStringLiteral("/user-folder");
    // The names returned are the entries expected to remain beside the app after the attempt.
    const QStringList usersOwn = leaveUsersOwn(f.applications, userFolder);
    leaveBehind(f.applications, kind);

    LoopbackHttpServer server;
    serveUpdate(server, f);
    auto driver = std::make_shared<RecordingUserDriver>();
    const auto result = checkAsUser(f, server.url(QStringLiteral("/feed.xml")), UpdateLimits{}, driver);

    QVERIFY(result.error);
    QCOMPARE(result.error->kind, Kind::BadSignature);
    QStringList left = leftovers(f.applications);
    // The list found is sorted before it is compared with the names leaveUsersOwn gave.
    left.sort();
    QCOMPARE(left, usersOwn);
    QCOMPARE(readFile(userFolder + QStringLiteral("/keep.txt")), QByteArray("the user's"));
    // A hidden folder named much like an update work folder, but not the updater's own, must keep
    // its content.
    QCOMPARE(readFile(f.applications + QStringLiteral("/.Astrelo.app-update-abc/keep.txt")),
             QByteArray("not the updater's name"));
    QCOMPARE(f.installedBuild(), QByteArray("41"));
}

// QTEST_MAIN builds the program's main, which runs every private slot in the order it was
// declared.
QTEST_MAIN(UpdaterTest)
#include "tst_updater.moc"
