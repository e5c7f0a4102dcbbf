// The update as a user meets it, with the real programs: the companion of build 100, on an X
// display of its own, follows the server's apply request, offers build 101 in its window, installs
// it when the user presses Return, and hands its place to the new build, which restarts the server
// under launchd once. And the companion's start clears what killed installs left beside it.
#include "EndToEndSandbox.h"
#include "FakeLaunchctl.h"
#include "LoopbackHttpServer.h"
#include "RunToEnd.h"
#include "TestEnvironment.h"
#include "TestPort.h"
#include "UpdateFixtures.h"
#include "app/SingleInstance.h"
#include "platform/BundleInfo.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "service/LaunchFacts.h"
#include "update/UpdateController.h"

#include <QDirIterator>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <csignal>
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

// Runs a program to its end; its standard output, or nothing when it failed.
std::optional<QString> run(const QString& program, const QStringList& arguments,
                           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return runToEnd(program, arguments, environment, 30000);
}

// The processes whose program is `program`, as the system names it (a replaced program's name
// gets " (deleted)" or moves with its folder, and then no longer counts).
QList<qint64> processesOf(const QString& program) {
    QList<qint64> pids;
    const QString wanted = QFileInfo(program).canonicalFilePath();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == wanted)
            pids.append(pid);
    }
    return pids;
}

// Ends a companion this test did not start itself, once it is proven to be this test's program.
void stopCompanion(qint64 pid, const QString& program) {
    if (pid <= 0 || !processesOf(program).contains(pid))
        return;
    ::kill(pid_t(pid), SIGTERM);
    (void)QTest::qWaitFor([&] { return !processesOf(program).contains(pid); }, 10000);
}

// A folder of `folders` folders of `files` files each: an app folder of the size that made the
// replaced version slow to remove.
void addBulk(const QString& folder, int folders, int files) {
    QDir().mkpath(folder);
    const int root = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    for (int d = 0; d < folders; ++d) {
        const int sub = makeFolderAt(root, QByteArray::number(d));
        for (int f = 0; f < files; ++f)
            writeFileAt(sub, "file-" + QByteArray::number(f), "x");
        ::close(sub);
    }
    ::close(root);
}

// A copy of the built app folder at `path`.
bool copyBuiltApp(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QProcess::execute(QStringLiteral("cp"),
                             {QStringLiteral("-a"), qEnvironmentVariable("ASTRELO_TEST_APP_DIR"), path}) == 0;
}

} // namespace

class UpdateEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!QFileInfo(qEnvironmentVariable("ASTRELO_TEST_COMPANION")).isExecutable())
            QSKIP("the companion program is not built");
    }
    void startClearsWhatInstallsLeft_data();
    void startClearsWhatInstallsLeft();
    void userInstallsFromTheWindowAndTheNewBuildTakesOver();
};

void UpdateEndToEndTest::startClearsWhatInstallsLeft_data() {
    QTest::addColumn<bool>("appOnlyAsPrevious");
    QTest::newRow("leftovers of every kind beside the app") << false;
    QTest::newRow("the app folder only as its .previous") << true;
}

// Killed installs leave work folders, archives and the replaced version beside the app; the next
// start of the companion clears them, and puts the app folder back when a kill between the two
// renames of a swap left it only as "<app>.previous" (from which the user then starts it).
void UpdateEndToEndTest::startClearsWhatInstallsLeft() {
    QFETCH(bool, appOnlyAsPrevious);
    TestEnvironment te;
    FakeLaunchctl launchctl(te.dir.path() + QStringLiteral("/bin"));
    const QString applications = te.dir.path() + QStringLiteral("/Applications");
    const QString app = applications + QStringLiteral("/Astrelo.app");
    QVERIFY(copyBuiltApp(app));
    const QStringList usersOwn = leaveUsersOwn(applications, te.dir.path() + QStringLiteral("/user-folder"));
    QString program = app + QStringLiteral("/Contents/MacOS/AstreloMacLegacy");
    if (appOnlyAsPrevious) {
        QVERIFY(QDir().rename(app, app + QStringLiteral(".previous")));
        program = app + QStringLiteral(".previous/Contents/MacOS/AstreloMacLegacy");
    } else {
        for (const QString& kind : leftoverKinds)
            leaveBehind(applications, kind);
    }

    QProcess companion;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASTRELO_LAUNCHCTL"), launchctl.path());
    environment.insert(QString::fromLatin1(UpdateController::feedBaseVariable), QStringLiteral("http://127.0.0.1:9/"));
    companion.setProcessEnvironment(environment);
    companion.start(program, {});
    QVERIFY(companion.waitForStarted());
    const auto stop = qScopeGuard([&] {
        companion.terminate();
        if (!companion.waitForFinished(10000))
            companion.kill();
        companion.waitForFinished();
    });

    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QStringList left = leftovers(applications);
            left.sort();
            return left == usersOwn;
        }(),
        30000);
    QVERIFY(QFileInfo(app + QStringLiteral("/Contents/Info.plist")).isFile());
    QCOMPARE(readFile(te.dir.path() + QStringLiteral("/user-folder/keep.txt")), QByteArray("the user's"));
    // The companion runs on as the one copy.
    QCOMPARE(companion.state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(SingleInstance(te.dir.path() + QStringLiteral("/run")).handOver(2000), 20000);
}

void UpdateEndToEndTest::userInstallsFromTheWindowAndTheNewBuildTakesOver() {
    for (const char* tool : {"Xvfb", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(tool))));
    TestEnvironment te;
    te.variables.set("ASTRELO_LAUNCHD_STATE_DIR", (te.dir.path() + QStringLiteral("/launchd")).toUtf8());
    const QString app = te.dir.path() + QStringLiteral("/Applications/Astrelo.app");
    const QString release = te.dir.path() + QStringLiteral("/release/Astrelo.app");
    const QString program = app + QStringLiteral("/Contents/MacOS/AstreloMacLegacy");
    const QString launchctl = app + QStringLiteral("/Contents/Helpers/launchctl");
    QVERIFY(copyBuiltApp(app));
    QVERIFY(copyBuiltApp(release));
    // Whatever happens, the agent and its server go with the test (destroyed last).
    const auto bootout = qScopeGuard([&] { bootOutAgent(launchctl); });

    // Build 100 installed, large, and build 101 released and signed with a key made here.
    addBulk(app + QStringLiteral("/Contents/Resources/bulk"), 100, 200);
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
    feed.answer(QStringLiteral("/app/v1/appcast-legacy-intel.xml"), 200, feedXml({item}).toUtf8());

    // The server runs under launchd for the companion at build 100, which has already made its
    // start-up decision for this build; an administrator has asked the server to apply an update.
    const auto port = static_cast<quint16>(astrelo::testsupport::unusedTestPort());
    const QString dataDir = te.dir.path() + QStringLiteral("/data");
    writeFile(dataDir + QStringLiteral("/updates/apply.json"), "{\"build\": 101}");
    const QString agentPlist = te.home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist");
    writeAgent(agentPlist, app + QStringLiteral("/Contents/Helpers/astrelo"), port, dataDir);
    const QString service = QStringLiteral("gui/%1/com.astrelo.app").arg(::getuid());
    QVERIFY(run(launchctl, {QStringLiteral("bootstrap"), QStringLiteral("gui/%1").arg(::getuid()), agentPlist}));
    SettingsUserDefaults().setString(LaunchFacts::serviceBuildKey, QStringLiteral("100"));
    // How often launchd has started the server; each look is taken once, as a state at one moment.
    const auto runs = [&]() -> int {
        const auto printed = run(launchctl, {QStringLiteral("print"), service});
        const auto match = QRegularExpression(QStringLiteral("\\bruns = (\\d+)")).match(printed.value_or(QString()));
        return match.hasMatch() && printed->contains(QStringLiteral("state = running")) ? match.captured(1).toInt()
                                                                                      : -1;
    };
    int runsBefore = -1;
    QVERIFY(QTest::qWaitFor([&] { return (runsBefore = runs()) > 0; }, 60000));

    // A desktop of its own, on the first free display.
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x800x24"),
                                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(xvfb.waitForStarted());
    const auto stopXvfb = qScopeGuard([&] {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 20000);
    QProcessEnvironment desktop = QProcessEnvironment::systemEnvironment();
    desktop.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed()));
    desktop.remove(QStringLiteral("WAYLAND_DISPLAY"));
    desktop.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No session bus on this desktop, and none started for it: D-Bus would fork one from a thread
    // of the companion, which the sanitizers' allocator does not survive.
    desktop.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + te.dir.path() + QStringLiteral("/no-session-bus"));
    desktop.insert(QStringLiteral("ASTRELO_LAUNCHCTL"), launchctl);
    desktop.insert(QString::fromLatin1(UpdateController::feedBaseVariable),
                   feed.url(QStringLiteral("/app/v1/")).toString());

    QProcess first;
    first.setProcessEnvironment(desktop);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(program, {});
    QVERIFY(first.waitForStarted());
    const qint64 firstPid = first.processId();
    qint64 newPid = 0;
    const auto stopCompanions = qScopeGuard([&] {
        stopCompanion(newPid, program);
        first.terminate();
        if (!first.waitForFinished(10000))
            first.kill();
        first.waitForFinished();
    });

    // The companion takes up the apply request and offers build 101 in its window; the user presses
    // Return, which the default button, "Install Update", answers.
    QString offer;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(offer = run(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                       QStringLiteral("^Software Update$")},
                      desktop)
                      .value_or(QString())
                      .trimmed())
             .isEmpty(),
        60000);
    QVERIFY(!QFile::exists(dataDir + QStringLiteral("/updates/apply.json")));
    QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), offer}, desktop));
    QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}, desktop));

    // Installed; the old copy ends and the new build runs as the one copy.
    QTRY_COMPARE_WITH_TIMEOUT(infoValue(app, QStringLiteral("CFBundleVersion")), QStringLiteral("101"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 60000);
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    SingleInstance probe(te.dir.path() + QStringLiteral("/run"));
    QLockFile lock(probe.lockPath());
    QString host;
    QString lockingApp;
    QTRY_VERIFY_WITH_TIMEOUT(lock.getLockInfo(&newPid, &host, &lockingApp) && newPid != firstPid &&
                                 processesOf(program).contains(newPid),
                             60000);
    QTRY_VERIFY_WITH_TIMEOUT(probe.handOver(2000), 30000); // its event loop answers
    QCOMPARE(processesOf(program), QList<qint64>{newPid});

    // Its start restarted the server once, taking the marker, and cleared the replaced version.
    QTRY_COMPARE_WITH_TIMEOUT(SettingsUserDefaults().stringForKey(LaunchFacts::serviceBuildKey).value_or(QString()),
                              QStringLiteral("101"), 60000);
    QVERIFY(!QFile::exists(dataDir + QStringLiteral("/updates/service-restart-pending")));
    int runsAfter = -1;
    QVERIFY(QTest::qWaitFor([&] { return (runsAfter = runs()) > 0; }, 60000));
    QCOMPARE(runsAfter, runsBefore + 1);
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(te.dir.path() + QStringLiteral("/Applications")), QStringList(), 60000);
    QVERIFY(QTest::qWaitFor(
        [&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(1000);
        },
        60000));
}

QTEST_MAIN(UpdateEndToEndTest)
#include "tst_update_end_to_end.moc"
