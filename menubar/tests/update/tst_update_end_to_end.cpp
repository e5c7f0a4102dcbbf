// A user's update check with the real programs: the app folder at build 100 finds build 101 on a
// loopback feed, installs it, leaves the restart marker, starts the new companion, and that
// companion's start-up restarts the server under launchd.
#include "EndToEndSandbox.h"
#include "LoopbackHttpServer.h"
#include "RecordingUserDriver.h"
#include "TestEnvironment.h"
#include "TestPort.h"
#include "UpdateFixtures.h"
#include "platform/BundleInfo.h"
#include "platform/LoginItem.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "service/AgentPlist.h"
#include "service/LaunchFacts.h"
#include "service/ServiceController.h"
#include "update/UpdateController.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <unistd.h>

namespace {

// Sets text values in an existing Info.plist, keeping the rest.
void setInfoValues(const QString& app, const std::map<QString, QString>& values) {
    const QString path = app + QStringLiteral("/Contents/Info.plist");
    std::optional<QVariantMap> info = PropertyList::readDictionaryFile(path);
    QVERIFY(info);
    for (const auto& [key, value] : values)
        info->insert(key, value);
    writeFile(path, PropertyList::toXml(*info).value());
}

QString infoValue(const QString& app, const QString& key) {
    return BundleInfo(app).infoString(key).value_or(QString());
}

// The server's agent as the companion would have installed it, with a port and data folder of its own.
void writeAgent(const QString& path, const QString& program, quint16 port, const QString& dataDir) {
    const QVariantMap agent{
        {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
        {QStringLiteral("ProgramArguments"), QVariantList{program}},
        {QStringLiteral("EnvironmentVariables"),
         QVariantMap{{QStringLiteral("PORT"), QString::number(port)},
                     {QStringLiteral("DATA_DIR"), dataDir},
                     {QStringLiteral("NODE_ENV"), QStringLiteral("production")}}},
        {QStringLiteral("WorkingDirectory"), dataDir},
        {QStringLiteral("RunAtLoad"), true},
    };
    writeFile(path, PropertyList::toXml(agent).value());
}

quint16 freePort() {
    return static_cast<quint16>(astrelo::testsupport::unusedTestPort());
}

// Whether a server answers the update status with 200 on the port.
bool answers(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(1000))
        return false;
    socket.write("GET /api/v1/meta/update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 200");
}

} // namespace

class UpdateEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void userCheckInstallsRelaunchesAndRestartsTheServer();
};

void UpdateEndToEndTest::userCheckInstallsRelaunchesAndRestartsTheServer() {
    TestEnvironment te;
    te.variables.set("ASTRELO_LAUNCHD_STATE_DIR", (te.dir.path() + QStringLiteral("/launchd")).toUtf8());
    const QString built = qEnvironmentVariable("ASTRELO_TEST_APP_DIR");
    const QString app = te.dir.path() + QStringLiteral("/Applications/Astrelo.app");
    const QString release = te.dir.path() + QStringLiteral("/release/Astrelo.app");
    const QString launchctl = app + QStringLiteral("/Contents/Helpers/launchctl");
    QDir().mkpath(te.dir.path() + QStringLiteral("/Applications"));
    QDir().mkpath(te.dir.path() + QStringLiteral("/release"));
    // Whatever happens, the agent and its server go with the test (destroyed last).
    const auto bootout = qScopeGuard([&] { bootOutAgent(launchctl); });
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), built, app}), 0);
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), built, release}), 0);

    // Build 100 installed, build 101 released and signed with a key made here.
    TestSigningKey key;
    setInfoValues(app, {{QStringLiteral("CFBundleVersion"), QStringLiteral("100")},
                        {QStringLiteral("SUPublicEDKey"), key.publicKeyBase64()}});
    setInfoValues(release, {{QStringLiteral("CFBundleVersion"), QStringLiteral("101")},
                            {QStringLiteral("SUPublicEDKey"), key.publicKeyBase64()}});
    const QString archive = te.dir.path() + QStringLiteral("/release/update.tar.gz");
    QVERIFY(tarFolder(archive, te.dir.path() + QStringLiteral("/release"), QStringLiteral("Astrelo.app")));
    LoopbackHttpServer feed;
    feed.answer(QStringLiteral("/update.tar.gz"), 200, readFile(archive));
    const QString item =
        QStringLiteral("<item><title>Astrelo 101</title><sparkle:version>101</sparkle:version>"
                       "<enclosure url=\"%1\" length=\"%2\" sparkle:edSignature=\"%3\"/></item>")
            .arg(feed.url(QStringLiteral("/update.tar.gz")).toString())
            .arg(QFileInfo(archive).size())
            .arg(key.signFile(archive));
    feed.answer(
        QStringLiteral("/app/v1/appcast-legacy-intel.xml"), 200,
        QStringLiteral("<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/"
                       "sparkle\"><channel>%1</channel></rss>")
            .arg(item)
            .toUtf8());
    te.variables.set(UpdateController::feedBaseVariable, feed.url(QStringLiteral("/app/v1/")).toString().toUtf8());

    // The server runs under launchd for the companion at build 100, which has already made its
    // start-up decision for this build.
    const quint16 port = freePort();
    const QString dataDir = te.dir.path() + QStringLiteral("/data");
    QDir().mkpath(dataDir);
    const QString agentPlist = te.home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist");
    writeAgent(agentPlist, app + QStringLiteral("/Contents/Helpers/astrelo"), port, dataDir);
    QCOMPARE(QProcess::execute(launchctl, {QStringLiteral("bootstrap"),
                                           QStringLiteral("gui/%1").arg(::getuid()), agentPlist}),
             0);
    CompanionEnvironment env = CompanionEnvironment::system();
    env.bundle = BundleInfo(app);
    env.launchctlPath = launchctl;
    env.legacyServerFolder = te.dir.path() + QStringLiteral("/Library/Astrelo");
    env.loginItem =
        std::make_shared<AutostartLoginItem>(app + QStringLiteral("/Contents/MacOS/AstreloMacLegacy"));
    env.workspace = te.workspace;
    env.defaults->setString(LaunchFacts::serviceBuildKey, QStringLiteral("100"));
    auto service = std::make_unique<ServiceController>(env);
    service->start();
    const auto agentPid = [&] {
        QProcess list;
        list.start(launchctl, {QStringLiteral("list"), QStringLiteral("com.astrelo.app")});
        list.waitForFinished(30000);
        const auto match = QRegularExpression(QStringLiteral("\"PID\" = (\\d+);"))
                               .match(QString::fromUtf8(list.readAllStandardOutput()));
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(agentPid() != 0, 60000);
    const qint64 firstPid = agentPid();

    QProcess companion; // ended when it goes out of scope
    companion.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString marker = dataDir + QStringLiteral("/updates/service-restart-pending");
    bool markerAtRelaunch = false;
    UpdateController::Parts parts;
    parts.startPolling = false;
    auto driver = std::make_shared<RecordingUserDriver>();
    parts.userDriver = driver;
    parts.relaunch = [&](const QString& bundlePath) {
        markerAtRelaunch = QFileInfo(marker).isFile();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASTRELO_LAUNCHCTL"), launchctl);
        companion.setProcessEnvironment(environment);
        companion.start(bundlePath + QStringLiteral("/Contents/MacOS/AstreloMacLegacy"), {});
        return companion.waitForStarted();
    };
    UpdateController controller([port] { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); },
                                service->environment(),
                                [plist = AgentPlist(te.home)] { return plist.dataFolder(); }, parts);

    const auto result = QCoro::waitFor(controller.updaterController()->updater()->runCheck(true));
    QCOMPARE(int(result.outcome), int(Updater::Outcome::Installed));
    QCOMPARE(infoValue(app, QStringLiteral("CFBundleVersion")), QStringLiteral("101"));
    QVERIFY(markerAtRelaunch);
    QVERIFY(companion.waitForStarted());

    // The new companion's start-up takes the marker and restarts the server: a new process.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(marker), 60000);
    // Each look at the agent is taken once: a second look could fall between two of its states.
    qint64 restartedPid = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            restartedPid = agentPid();
            return restartedPid != 0 && restartedPid != firstPid;
        },
        60000));
    QVERIFY(QTest::qWaitFor([&] { return answers(port); }, 60000));
}

QTEST_MAIN(UpdateEndToEndTest)
#include "tst_update_end_to_end.moc"
