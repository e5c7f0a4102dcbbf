// The update framework layer: version order, feeds, transport rule, verified install and checks.
#include "LoopbackHttpServer.h"
#include "RecordingUserDriver.h"
#include "UpdateFixtures.h"
#include "platform/UserDefaults.h"
#include "platform/updater/Appcast.h"
#include "platform/updater/StandardUpdaterController.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateInstaller.h"
#include "platform/updater/UpdateNetwork.h"
#include "platform/updater/VersionComparison.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using Kind = UpdateError::Kind;
Q_DECLARE_METATYPE(std::optional<UpdateError::Kind>)
Q_DECLARE_METATYPE(QList<TarEntry>)

namespace {

const QString appName = QStringLiteral("Astrelo.app");

QString feedXml(const QList<QString>& items) {
    return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                          "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
                          "<title>Astrelo</title>%1</channel></rss>")
        .arg(items.join(QString()));
}

QString feedItem(const QString& version, const QUrl& url, qint64 length, const QString& signature) {
    return QStringLiteral("<item><title>Astrelo %1</title><sparkle:version>%1</sparkle:version>"
                          "<description><![CDATA[<p>Fixes for build %1</p>]]></description>"
                          "<enclosure url=\"%2\" length=\"%3\" type=\"application/octet-stream\" "
                          "sparkle:edSignature=\"%4\"/></item>")
        .arg(version, url.toString())
        .arg(length)
        .arg(signature);
}

// Lists what is left beside the installed app: only the app itself may remain.
QStringList leftovers(const QString& parent) {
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

} // namespace

class UpdaterTest : public QObject {
    Q_OBJECT
private slots:
    void versionOrder_data();
    void versionOrder();
    void feedParsing();
    void itemSelection_data();
    void itemSelection();
    void transportRule_data();
    void transportRule();
    void installVerifiesBeforeUnpacking_data();
    void installVerifiesBeforeUnpacking();
    void unsafeArchivesAreRefused_data();
    void unsafeArchivesAreRefused();
    void checks_data();
    void checks();
    void backgroundChecksFollowTheSettings();
    void releaseScriptMakesWhatTheUpdaterAccepts();
    void requestsEndWithTheirManager();
};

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
    QTest::newRow("padded beta before release") << "1.0.0b1"
                                                << "1.0";
    QTest::newRow("more parts") << "1.0"
                                << "1.0.1";
    QTest::newRow("long build numbers") << "99999999999999999999"
                                        << "100000000000000000000";
}

void UpdaterTest::versionOrder() {
    QFETCH(QString, older);
    QFETCH(QString, newer);
    QVERIFY(UpdateVersion::compare(older, newer) < 0);
    QVERIFY(UpdateVersion::compare(newer, older) > 0);
    QCOMPARE(UpdateVersion::compare(older, older), 0);
    // Sameness cases that a naive text comparison gets wrong.
    QCOMPARE(UpdateVersion::compare(QStringLiteral("1.0"), QStringLiteral("1.0.0")), 0);
    QCOMPARE(UpdateVersion::compare(QStringLiteral("1.0-rc"), QStringLiteral("1.0")), 0);
    QCOMPARE(UpdateVersion::compare(QStringLiteral("007"), QStringLiteral("7")), 0);
}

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
    QCOMPARE(item.length, 1234);
    QCOMPARE(item.edSignature, QStringLiteral("c2ln"));
    QCOMPARE(item.releaseNotesLink, QUrl(QStringLiteral("https://x.example/notes.html")));

    QVERIFY(!Appcast::parse("<rss><channel><item>"));
    QVERIFY(!Appcast::parse("{\"not\": \"xml\"}"));
    QVERIFY(!Appcast::parse("<html></html>"));
}

void UpdaterTest::itemSelection_data() {
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("chosen"); // empty: up to date
    QTest::newRow("newest for this system") << "41"
                                            << "44";
    QTest::newRow("another system's newer item skipped") << "44"
                                                         << "";
    QTest::newRow("same build is not an update") << "44"
                                                 << "";
    QTest::newRow("pre-release newer than older build") << "43.9"
                                                        << "44";
    QTest::newRow("installed is newer") << "100"
                                        << "";
}

void UpdaterTest::itemSelection() {
    QFETCH(QString, installed);
    QFETCH(QString, chosen);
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
    const auto best = Appcast::newestUpdate(items, installed);
    QCOMPARE(best ? best->version : QString(), chosen);
}

void UpdaterTest::transportRule_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://download.astrelo.app/app/v1/appcast-legacy-intel.xml" << true;
    QTest::newRow("http elsewhere") << "http://download.astrelo.app/app/v1/x.xml" << false;
    QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8123/x.xml" << true;
    QTest::newRow("http 127.x") << "http://127.4.5.6/x.xml" << true;
    QTest::newRow("http localhost") << "http://localhost:9/x.xml" << true;
    QTest::newRow("http ::1") << "http://[::1]:9/x.xml" << true;
    QTest::newRow("look-alike host") << "http://localhost.example.com/x.xml" << false;
    QTest::newRow("private network") << "http://192.168.1.2/x.xml" << false;
    QTest::newRow("file") << "file:///tmp/x.xml" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1/x.xml" << false;
}

void UpdaterTest::transportRule() {
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(UpdateTransport::isAllowed(QUrl(url)), allowed);
}

void UpdaterTest::installVerifiesBeforeUnpacking_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<std::optional<Kind>>("expected");
    QTest::newRow("valid") << "" << std::optional<Kind>();
    QTest::newRow("no signature") << "no signature" << std::optional(Kind::NoSignature);
    QTest::newRow("signature not base64 of 64 bytes")
        << "short signature" << std::optional(Kind::NoSignature);
    QTest::newRow("signed with another key") << "other key" << std::optional(Kind::BadSignature);
    QTest::newRow("archive changed after signing") << "tamper" << std::optional(Kind::BadSignature);
    QTest::newRow("app without key") << "no key" << std::optional(Kind::NoPublicKey);
    QTest::newRow("feed offers an older build") << "older item" << std::optional(Kind::NotNewer);
    QTest::newRow("archive holds an older build") << "older archive" << std::optional(Kind::NotNewer);
    QTest::newRow("size differs from the feed") << "length" << std::optional(Kind::SizeMismatch);
    QTest::newRow("signed archive that is not a tar.gz") << "garbage" << std::optional(Kind::UnpackFailed);
    QTest::newRow("signed archive without an app folder") << "no app" << std::optional(Kind::UnpackFailed);
}

void UpdaterTest::installVerifiesBeforeUnpacking() {
    QFETCH(QString, change);
    QFETCH(std::optional<Kind>, expected);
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
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        writeFile(f.archive, bytes);
    } else if (change == u"older item") {
        f.item.version = QStringLiteral("40");
    } else if (change == u"length") {
        f.item.length += 1;
    } else if (change == u"garbage") {
        writeFile(f.archive, QByteArray(4096, 'x'));
        f.sign();
    } else if (change == u"no app") {
        writeTarGz(f.archive, {{TarEntry::File, QStringLiteral("README"), "hello", {}}});
        f.sign();
    }

    const auto error = UpdateInstaller::installArchive(f.archive, f.item, f.installed);

    QCOMPARE(error ? std::optional(error->kind) : std::nullopt, expected);
    QCOMPARE(f.installedBuild(), expected ? QByteArray("41") : QByteArray("42"));
    QVERIFY(QFileInfo(f.installed + QStringLiteral("/Contents/Info.plist")).isFile());
    QCOMPARE(leftovers(f.applications), QStringList());
}

void UpdaterTest::unsafeArchivesAreRefused_data() {
    QTest::addColumn<QList<TarEntry>>("entries");
    const TarEntry app{TarEntry::Folder, QStringLiteral("Astrelo.app"), {}, {}};
    QTest::newRow("parent step") << QList<TarEntry>{
        app, {TarEntry::File, QStringLiteral("../escape.txt"), "x", {}}};
    QTest::newRow("parent step inside a path")
        << QList<TarEntry>{app, {TarEntry::File, QStringLiteral("Astrelo.app/../../escape.txt"), "x", {}}};
    QTest::newRow("absolute path") << QList<TarEntry>{
        app, {TarEntry::File, QStringLiteral("/tmp/escape.txt"), "x", {}}};
    QTest::newRow("link out of the folder") << QList<TarEntry>{
        app, {TarEntry::Symlink, QStringLiteral("Astrelo.app/out"), {}, QStringLiteral("../../..")}};
    QTest::newRow("absolute link") << QList<TarEntry>{
        app, {TarEntry::Symlink, QStringLiteral("Astrelo.app/etc"), {}, QStringLiteral("/etc")}};
    QTest::newRow("write through a link")
        << QList<TarEntry>{app,
                           {TarEntry::Symlink, QStringLiteral("Astrelo.app/inside"), {}, QStringLiteral(".")},
                           {TarEntry::File, QStringLiteral("Astrelo.app/inside/escape.txt"), "x", {}}};
    // Each link alone looks contained; followed together they leave the folder.
    QTest::newRow("chain of links") << QList<TarEntry>{
        app,
        {TarEntry::Folder, QStringLiteral("Astrelo.app/sub"), {}, {}},
        {TarEntry::Symlink, QStringLiteral("Astrelo.app/sub/up"), {}, QStringLiteral("..")},
        {TarEntry::Symlink, QStringLiteral("Astrelo.app/l1"), {}, QStringLiteral("sub/up")},
        {TarEntry::Symlink, QStringLiteral("Astrelo.app/l2"), {}, QStringLiteral("l1/../..")}};
    QTest::newRow("hard link out of the folder") << QList<TarEntry>{
        app, {TarEntry::Hardlink, QStringLiteral("Astrelo.app/h"), {}, QStringLiteral("../../outside.txt")}};
}

void UpdaterTest::unsafeArchivesAreRefused() {
    QFETCH(QList<TarEntry>, entries);
    InstallFixture f;
    writeFile(f.dir.path() + QStringLiteral("/outside.txt"), "keep");
    QList<TarEntry> all = entries;
    all.append({TarEntry::File,
                QStringLiteral("Astrelo.app/Contents/Info.plist"),
                readFile(f.installed + QStringLiteral("/Contents/Info.plist")),
                {}});
    writeTarGz(f.archive, all);
    f.sign();

    const auto error = UpdateInstaller::installArchive(f.archive, f.item, f.installed);

    QVERIFY(error);
    QCOMPARE(error->kind, Kind::UnpackFailed);
    QCOMPARE(f.installedBuild(), QByteArray("41"));
    QCOMPARE(leftovers(f.applications), QStringList());
    QVERIFY(!QFile::exists(f.dir.path() + QStringLiteral("/escape.txt")));
    QVERIFY(!QFile::exists(f.applications + QStringLiteral("/escape.txt")));
    QCOMPARE(readFile(f.dir.path() + QStringLiteral("/outside.txt")), QByteArray("keep"));
}

void UpdaterTest::checks_data() {
    QTest::addColumn<QString>("offered"); // build in the feed; "404" for a missing feed
    QTest::addColumn<bool>("signedByApp");
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("shown"); // "error" matches any error sentence
    QTest::addColumn<QString>("buildAfter");

    using O = Updater::Outcome;
    const int install = int(UpdateChoice::Install);
    QTest::newRow("user: up to date") << "41" << true << true << install << "" << int(O::UpToDate)
                                      << QStringList{"checking", "up to date"} << "41";
    QTest::newRow("user: install and relaunch")
        << "42" << true << true << install << "" << int(O::Installed)
        << QStringList{"checking", "offer 42", "installing", "dismiss"} << "42";
    QTest::newRow("user: bad signature refused")
        << "42" << false << true << install << "" << int(O::Failed)
        << QStringList{"checking", "offer 42", "installing", "error"} << "41";
    QTest::newRow("user: feed missing") << "404" << true << true << install << "" << int(O::Failed)
                                        << QStringList{"checking", "error"} << "41";
    QTest::newRow("user: skip") << "42" << true << true << int(UpdateChoice::SkipThisVersion) << ""
                                << int(O::Skipped) << QStringList{"checking", "offer 42"} << "41";
    QTest::newRow("user: skipped version offered again")
        << "42" << true << true << int(UpdateChoice::RemindLater) << "42" << int(O::RemindLater)
        << QStringList{"checking", "offer 42"} << "41";
    QTest::newRow("background: up to date is silent")
        << "41" << true << false << install << "" << int(O::UpToDate) << QStringList{} << "41";
    QTest::newRow("background: failure is silent")
        << "404" << true << false << install << "" << int(O::Failed) << QStringList{} << "41";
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

    InstallFixture f(offered == u"404" ? QStringLiteral("42") : offered);
    LoopbackHttpServer server;
    TestSigningKey stranger;
    const QString signature = signedByApp ? f.key.signFile(f.archive) : stranger.signFile(f.archive);
    server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
    if (offered != u"404")
        server.answer(QStringLiteral("/feed.xml"), 200,
                      feedXml({feedItem(offered, server.url(QStringLiteral("/update.tar.gz")),
                                        QFileInfo(f.archive).size(), signature)})
                          .toUtf8());

    auto defaults = std::make_shared<MemoryUserDefaults>();
    if (!skipped.isEmpty())
        defaults->setValue(Updater::skippedVersionKey, skipped);
    auto driver = std::make_shared<RecordingUserDriver>();
    driver->choice = UpdateChoice(choice);
    TestDelegate delegate;
    delegate.feed = server.url(QStringLiteral("/feed.xml")).toString();
    UpdaterEnvironment env;
    env.bundlePath = f.installed;
    env.defaults = defaults;
    env.relaunch = [&](const QString& path) {
        delegate.events.append(QStringLiteral("relaunch ") + path);
    };
    StandardUpdaterController controller(env, false, &delegate, driver);

    const auto result = QCoro::waitFor(controller.updater()->runCheck(byUser));

    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(driver->shown.size(), shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
        QVERIFY2(driver->shown[i].startsWith(shown[i]), qPrintable(driver->shown[i]));
    QCOMPARE(f.installedBuild(), buildAfter.toUtf8());
    QCOMPARE(leftovers(f.applications), QStringList());
    const QStringList relaunched{QStringLiteral("will relaunch"), QStringLiteral("relaunch ") + f.installed};
    QCOMPARE(delegate.events, result.outcome == Updater::Outcome::Installed ? relaunched : QStringList());
    if (result.outcome == Updater::Outcome::Skipped)
        QCOMPARE(defaults->value(Updater::skippedVersionKey).toString(), offered);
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
    env.now = [&] {
        return now;
    };
    TestDelegate delegate;
    delegate.feed = QStringLiteral("http://192.0.2.1/feed.xml"); // refused by the transport rule, no traffic
    StandardUpdaterController notStarted(env, false, &delegate, std::make_shared<RecordingUserDriver>());
    notStarted.updater()->setAutomaticallyChecksForUpdates(true);
    QVERIFY(!notStarted.updater()->scheduledCheckDelay());

    StandardUpdaterController controller(env, true, &delegate, std::make_shared<RecordingUserDriver>());
    Updater* updater = controller.updater();
    QVERIFY(updater->automaticallyChecksForUpdates()); // kept in the user defaults
    QVERIFY(updater->scheduledCheckDelay());
    QCOMPARE(*updater->scheduledCheckDelay(), std::chrono::milliseconds(0)); // never checked: due now

    const auto result = QCoro::waitFor(updater->runCheck(false));
    QCOMPARE(result.error->kind, Kind::InsecureAddress);
    QCOMPARE(updater->lastUpdateCheckDate(), now);
    QVERIFY(*updater->scheduledCheckDelay() > std::chrono::hours(23)); // a failed check counts too

    now = now.addSecs(20 * 3600);
    updater->setAutomaticallyChecksForUpdates(true);
    // The timer may round a long interval by a little.
    QVERIFY(*updater->scheduledCheckDelay() > std::chrono::minutes(239));
    QVERIFY(*updater->scheduledCheckDelay() < std::chrono::minutes(241));

    updater->setAutomaticallyChecksForUpdates(false);
    QVERIFY(!updater->scheduledCheckDelay());
    QVERIFY(!defaults->value(Updater::automaticChecksKey).toBool());
    updater->setAutomaticallyDownloadsUpdates(true);
    QVERIFY(defaults->value(Updater::automaticDownloadsKey).toBool());
}

void UpdaterTest::releaseScriptMakesWhatTheUpdaterAccepts() {
    const QString script =
        qEnvironmentVariable("ASTRELO_TEST_SOURCE_DIR") + QStringLiteral("/scripts/sign-update");
    QTemporaryDir dir;
    const auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start(script, arguments);
        process.waitForFinished(30000);
        [&] {
            QCOMPARE(process.exitCode(), 0);
        }();
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QString keyLine = run({QStringLiteral("keygen"), QStringLiteral("release.pem")}).trimmed();
    QVERIFY(keyLine.startsWith(QStringLiteral("SUPublicEDKey: ")));
    const QString publicKey = keyLine.mid(15);

    const QString applications = dir.path() + QStringLiteral("/Applications");
    const QString installed = makeAppFolder(applications, appName, QStringLiteral("41"), publicKey);
    const QString release =
        makeAppFolder(dir.path() + QStringLiteral("/release"), appName, QStringLiteral("42"), publicKey);
    writeFile(dir.path() + QStringLiteral("/notes.html"), "<p>Faster & safer</p>");
    run({QStringLiteral("archive"), release, QStringLiteral("update.tar.gz")});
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
    QCOMPARE(parsed.releaseNotes, QStringLiteral("<p>Faster & safer</p>"));
    QVERIFY(Appcast::newestUpdate(*items, QStringLiteral("41")));

    QCOMPARE(
        UpdateInstaller::installArchive(dir.path() + QStringLiteral("/update.tar.gz"), parsed, installed),
        std::nullopt);
    QCOMPARE(readFile(installed + QStringLiteral("/Contents/Resources/build.txt")), QByteArray("42"));
}

// Requests still waiting for an answer go with their network access manager, as when the updater
// goes mid-check; the fetch and the download waiting on them end then too, as failures.
void UpdaterTest::requestsEndWithTheirManager() {
    QTcpServer silent; // takes the connections and never answers
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(silent.serverPort()));
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive.tar.gz"));
    const std::chrono::milliseconds timeout{60000};
    auto network = std::make_unique<QNetworkAccessManager>();
    auto fetch = UpdateNetwork::fetch(network.get(), url, timeout);
    auto download = UpdateNetwork::download(network.get(), url, archive, -1, timeout);
    QTest::qWait(50);
    QVERIFY(!fetch.isReady());
    QVERIFY(!download.isReady());
    network.reset();
    QVERIFY(fetch.isReady());
    QVERIFY(download.isReady());
    QVERIFY(std::holds_alternative<QString>(QCoro::waitFor(std::move(fetch))));
    QVERIFY(std::holds_alternative<UpdateNetwork::DownloadFailure>(QCoro::waitFor(std::move(download))));
}

QTEST_MAIN(UpdaterTest)
#include "tst_updater.moc"
