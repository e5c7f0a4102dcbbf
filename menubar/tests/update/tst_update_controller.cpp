// The update controller: feed address, the server's update status, apply requests, restart marker.
#include "LoopbackHttpServer.h"
#include "RecordingUserDriver.h"
#include "TestEnvironment.h"
#include "ThreadedHttpServer.h"
#include "UpdateFixtures.h"
#include "platform/LoopStop.h"
#include "platform/PropertyList.h"
#include "service/AgentPlist.h"
#include "update/UpdateController.h"

#include <QCoroTimer>
#include <QTest>

namespace {

// The server's data folder as the app gives it: the agent's DATA_DIR, else the default.
std::function<QString()> dataFolderOf(const QString& home) {
    // The lambda keeps one AgentPlist for the home folder and asks it for the data folder at each
    // call; restartMarker writes the agent file only after the controller exists and still expects
    // its DATA_DIR to be used.
    return [plist = AgentPlist(home)] {
        return plist.dataFolder();
    };
}

// A controller over a fresh test home, with a recording user interface and a settable clock.
struct Fixture {
    TestEnvironment te;
    std::shared_ptr<RecordingUserDriver> driver = std::make_shared<RecordingUserDriver>();
    // A fixed start time that the controller reads through parts.now;
    // applyRequestsAtMostOncePerMinute moves it forward to test the one-minute rule without
    // waiting.
    QDateTime clock = QDateTime(QDate(2026, 1, 1), QTime(20, 0), Qt::UTC);
    // Nothing is expected to answer on port 9; tests that poll put their own address here first,
    // and the controller reads it through a lambda at each poll, so a change after construction
    // still takes effect.
    QUrl serverURL = QUrl(QStringLiteral("http://127.0.0.1:9"));
    // Declared after clock, driver and serverURL, so it is destroyed before them and its lambdas
    // never reach destroyed fields.
    std::unique_ptr<UpdateController> controller;

    // The caller's now, userDriver and relaunch are always replaced; other parts, such as pause
    // and statusDeadline, pass through unchanged.
    explicit Fixture(UpdateController::Parts parts = {}) {
        parts.now = [this] {
            return clock;
        };
        parts.userDriver = driver;
        // Reports a successful relaunch without starting anything.
        parts.relaunch = [](const QString&) {
            return true;
        };
        // Without a pause of its own, the controller runs no poll loop, so each poll happens only
        // through poll(); pollLoopKeepsGoingAndStops passes a short pause to run the real loop.
        if (!parts.pause)
            parts.startPolling = false;
        controller = std::make_unique<UpdateController>([this] { return serverURL; }, te.make(),
                                                        dataFolderOf(te.home), parts);
    }
    Updater* updater() const { return controller->updaterController()->updater(); }
    QString defaultDataDir() const {
        return te.home + QStringLiteral("/Library/Application Support/Astrelo");
    }
    // Blocks until the status request and any work it triggers have finished, turning the event
    // loop meanwhile.
    void poll() { QCoro::waitFor(controller->pollUpdateStatus()); }
};

// A port on 127.0.0.1 on which nothing listens.
QUrl refusingServer() {
    // Binding to port 0 makes the system pick a free port; closing the listener again leaves that
    // port with no listener, so connections to it are refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace

class UpdateControllerTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function and clears the feed base override, so a value set by qputenv
    // in feedBaseOverride or applyRequestsAtMostOncePerMinute does not carry into the next test.
    void init() { qunsetenv(UpdateController::feedBaseVariable); }
    void creationSwitchesAutomaticUpdatesOff();
    void feedAddress_data();
    void feedAddress();
    void feedBaseOverride_data();
    void feedBaseOverride();
    void statusAddress_data();
    void statusAddress();
    void statusAnswers_data();
    void statusAnswers();
    void applyRequestsAtMostOncePerMinute();
    void restartMarker_data();
    void restartMarker();
    void pollLoopKeepsGoingAndStops();
    void destructionEndsThePollLoop();
    void destructionEndsAStatusRequest();
    void aSlowStatusEndsAtItsDeadline_data();
    void aSlowStatusEndsAtItsDeadline();
};

// Both automatic settings are stored as true before creation; the test expects the updater to be
// started with both off, and the channel to be "stable" while no status has arrived.
void UpdateControllerTest::creationSwitchesAutomaticUpdatesOff() {
    TestEnvironment te;
    te.defaults->setValue(Updater::automaticChecksKey, true);
    te.defaults->setValue(Updater::automaticDownloadsKey, true);
    UpdateController::Parts parts;
    parts.startPolling = false;
    parts.userDriver = std::make_shared<RecordingUserDriver>();
    UpdateController controller([] { return QUrl(); }, te.make(), dataFolderOf(te.home), parts);
    QVERIFY(controller.updaterController()->updater()->isStarted());
    QVERIFY(!controller.updaterController()->updater()->automaticallyChecksForUpdates());
    QVERIFY(!controller.updaterController()->updater()->automaticallyDownloadsUpdates());
    QCOMPARE(controller.channel(), QStringLiteral("stable"));
}

// Only the exact lowercase "beta" selects the beta feed; "Beta" and the empty string fall back to
// the stable file, while channel() still reports the string as it was received.
void UpdateControllerTest::feedAddress_data() {
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("file");
    QTest::newRow("stable") << "stable"
                            << "appcast-legacy-intel.xml";
    QTest::newRow("Beta, other case") << "Beta"
                                      << "appcast-legacy-intel.xml";
    QTest::newRow("empty") << ""
                           << "appcast-legacy-intel.xml";
    QTest::newRow("beta") << "beta"
                          << "appcast-beta-legacy-intel.xml";
}

void UpdateControllerTest::feedAddress() {
    QFETCH(QString, channel);
    QFETCH(QString, file);
    Fixture f;
    // The status is built by hand as JSON, for example {"channel": "beta"}, and applied without
    // any server.
    f.controller->applyUpdateStatus(QStringLiteral("{\"channel\": \"%1\"}").arg(channel).toUtf8());
    QCOMPARE(f.controller->channel(), channel);
    QCOMPARE(f.controller->feedURLString(), QStringLiteral("https://download.astrelo.app/app/v1/") + file);
}

void UpdateControllerTest::feedBaseOverride_data() {
    QTest::addColumn<QString>("override");
    QTest::addColumn<QString>("base");
    // The built-in base that is used whenever the override is rejected.
    const QString maker = QStringLiteral("https://download.astrelo.app/app/v1/");
    QTest::newRow("loopback http") << "http://127.0.0.1:8123/app/v1"
                                   << "http://127.0.0.1:8123/app/v1/";
    // Any other host falls back to the built-in base, even over https, and so does text that is
    // not an absolute address.
    QTest::newRow("another host over http") << "http://feeds.example/app/v1/" << maker;
    QTest::newRow("another host over https") << "https://feeds.example/app/v1/" << maker;
    QTest::newRow("not an address") << "app/v1" << maker;
}

void UpdateControllerTest::feedBaseOverride() {
    QFETCH(QString, override);
    QFETCH(QString, base);
    qputenv(UpdateController::feedBaseVariable, override.toUtf8());
    QCOMPARE(UpdateController::feedBase(), base);
}

void UpdateControllerTest::statusAddress_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("status");
    // The path api/v1/meta/update is appended to the server's own path: with no path or with "/"
    // it follows the port directly with no doubled slash, and "/astrelo" is kept in front of it.
    QTest::newRow("no path") << "http://localhost:8080"
                             << "http://localhost:8080/api/v1/meta/update";
    QTest::newRow("root") << "http://localhost:8080/"
                          << "http://localhost:8080/api/v1/meta/update";
    QTest::newRow("own path") << "http://nas.local:8080/astrelo"
                              << "http://nas.local:8080/astrelo/api/v1/meta/update";
}

void UpdateControllerTest::statusAddress() {
    QFETCH(QString, server);
    QFETCH(QString, status);
    QCOMPARE(UpdateController::updateStatusURL(QUrl(server)).toString(), status);
}

void UpdateControllerTest::statusAnswers_data() {
    QTest::addColumn<int>("status"); // 0: the connection is refused
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("automaticChecks");
    // Before each answer the channel is "before" and automatic checks are on.
    QTest::newRow("envelope")
        << 200
        << QByteArray(
               R"({"ok": true, "data": {"channel": "beta", "autoUpdateEnabled": true, "applyRequested": false}})")
        << "beta" << true;
    QTest::newRow("top-level members")
        << 200 << QByteArray(R"({"channel": "beta", "autoUpdateEnabled": true, "applyRequested": false})")
        << "beta" << true;
    QTest::newRow("switched off")
        << 200 << QByteArray(R"({"ok": true, "data": {"channel": "stable", "autoUpdateEnabled": false}})")
        << "stable" << false;
    // When a 200 answer has no usable "autoUpdateEnabled" Boolean, automatic checks end up off
    // while the channel stays "before"; "channel a number" keeps them on only because its switch
    // is a real true.
    QTest::newRow("null data") << 200 << QByteArray(R"({"ok": true, "data": null})") << "before" << false;
    QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>") << "before" << false;
    QTest::newRow("JSON array") << 200 << QByteArray(R"([{"channel": "beta"}])") << "before" << false;
    QTest::newRow("channel a number")
        << 200 << QByteArray(R"({"data": {"channel": 5, "autoUpdateEnabled": true}})") << "before" << true;
    QTest::newRow("switch not a Boolean")
        << 200 << QByteArray(R"({"data": {"channel": null, "autoUpdateEnabled": "true"}})") << "before"
        << false;
    // A status other than 200, a refused connection and an oversized answer each leave both the
    // channel and the switch exactly as they were.
    QTest::newRow("status 500") << 500 << QByteArray(R"({"channel": "beta", "autoUpdateEnabled": false})")
                                << "before" << true;
    QTest::newRow("status 404") << 404 << QByteArray("not found") << "before" << true;
    QTest::newRow("connection refused") << 0 << QByteArray() << "before" << true;
    // Something else on the port may send without end; the answer is cut off, not read.
    QTest::newRow("answer past 64 KiB")
        << 200
        << QByteArray(R"({"data": {"channel": "beta", "autoUpdateEnabled": false}})") +
               QByteArray(100 * 1024, ' ')
        << "before" << true;
}

void UpdateControllerTest::statusAnswers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, channel);
    QFETCH(bool, automaticChecks);
    LoopbackHttpServer server;
    server.answer(QStringLiteral("/astrelo/api/v1/meta/update"), status, body);
    Fixture f;
    // Status 0 stands for the refused connection, so that row gets an address with no listener,
    // and the test expects the loopback server to record no request at all.
    f.serverURL = status ? server.url(QStringLiteral("/astrelo")) : refusingServer();
    // Sets the starting state that every row compares against: channel "before" with automatic
    // checks on.
    f.controller->applyUpdateStatus(R"({"channel": "before", "autoUpdateEnabled": true})");

    f.poll();

    QCOMPARE(f.controller->channel(), channel);
    QCOMPARE(f.updater()->automaticallyChecksForUpdates(), automaticChecks);
    QCOMPARE(server.requests(),
             status ? QStringList{QStringLiteral("/astrelo/api/v1/meta/update")} : QStringList());
    // No row sets applyRequested to true, so nothing may be shown to the user.
    QCOMPARE(f.driver->shown, QStringList()); // no apply request, no check
}

void UpdateControllerTest::applyRequestsAtMostOncePerMinute() {
    LoopbackHttpServer server;
    server.answer(
        QStringLiteral("/api/v1/meta/update"), 200,
        R"({"ok": true, "data": {"channel": "stable", "autoUpdateEnabled": false, "applyRequested": true}})");
    // The check itself fails at once on a missing feed; only its start matters here.
    qputenv(UpdateController::feedBaseVariable, server.url(QStringLiteral("/app/v1/")).toString().toUtf8());
    Fixture f;
    f.serverURL = server.url();
    const QString applyFile = f.defaultDataDir() + QStringLiteral("/updates/apply.json");
    QStringList atCheckStart;
    // Records, at the moment a check starts, whether the apply file still exists and how often the
    // app has been activated; the expected "gone" means the request file is removed and the app
    // activated before checking.
    f.driver->onChecking = [&] {
        atCheckStart.append(QStringLiteral("apply file %1, activations %2")
                                .arg(QFile::exists(applyFile) ? "present" : "gone")
                                .arg(f.te.workspace->activations));
    };
    const QDateTime start = f.clock;
    // Each poll first writes the apply file again, so every poll sees a pending request, then
    // waits for the update session to end before the next step.
    const auto pollAt = [&](qint64 msAfterStart) {
        writeFile(applyFile, R"({"build": 42})");
        f.clock = start.addMSecs(msAfterStart);
        f.poll();
        QTRY_VERIFY(!f.updater()->sessionInProgress());
    };

    pollAt(0);
    QCOMPARE(atCheckStart, QStringList{"apply file gone, activations 1"});
    QCOMPARE(f.controller->lastTriggeredAt(), start);
    pollAt(30'000);
    // 60 000 ms after the last trigger is not enough, so no second check starts, and the apply
    // file is left in place for a later poll.
    pollAt(60'000); // strictly more than a minute is needed
    QCOMPARE(atCheckStart.size(), 1);
    QVERIFY(QFile::exists(applyFile));
    // One millisecond past the minute starts the second check and moves lastTriggeredAt to the new
    // clock time.
    pollAt(60'001);
    QCOMPARE(atCheckStart, (QStringList{"apply file gone, activations 1", "apply file gone, activations 2"}));
    QCOMPARE(f.controller->lastTriggeredAt(), start.addMSecs(60'001));
    QVERIFY(server.requests().contains(QStringLiteral("/app/v1/appcast-legacy-intel.xml")));
    // The failed fetch of the appcast ends as an error shown to the user, since the check counts
    // as a user-started one.
    QVERIFY(
        f.driver->shown.last().startsWith(QStringLiteral("error "))); // the user check reports its failure
}

void UpdateControllerTest::restartMarker_data() {
    QTest::addColumn<bool>("agentDataDir");
    QTest::newRow("agent's DATA_DIR") << true;
    QTest::newRow("default data folder") << false;
}

void UpdateControllerTest::restartMarker() {
    QFETCH(bool, agentDataDir);
    Fixture f;
    // A data folder inside the test's temporary folder, with a space in its name, that the agent
    // file names as DATA_DIR.
    const QString custom = f.te.dir.path() + QStringLiteral("/custom data");
    if (agentDataDir) {
        const QVariantMap agent{
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("EnvironmentVariables"), QVariantMap{{QStringLiteral("DATA_DIR"), custom}}}};
        writeFile(f.te.home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist"),
                  PropertyList::toXml(agent).value());
    }
    const QString expected =
        (agentDataDir ? custom : f.defaultDataDir()) + QStringLiteral("/updates/service-restart-pending");
    const QString other =
        (agentDataDir ? f.defaultDataDir() : custom) + QStringLiteral("/updates/service-restart-pending");

    // The marker is written in the folder the agent file names, or in the default folder when
    // there is no agent file; the other candidate folder must stay untouched.
    f.controller->updaterWillRelaunchApplication(); // creates the missing folders
    QVERIFY(QFileInfo(expected).isFile());
    QCOMPARE(QFileInfo(expected).size(), 0);
    QVERIFY(!QFile::exists(other));

    // A marker left over with content is truncated to zero bytes when the next relaunch happens.
    writeFile(expected, "left over");
    f.controller->updaterWillRelaunchApplication();
    QCOMPARE(QFileInfo(expected).size(), 0);
}

void UpdateControllerTest::pollLoopKeepsGoingAndStops() {
    LoopbackHttpServer server;
    server.answer(QStringLiteral("/api/v1/meta/update"), 200, R"({"channel": "beta"})");
    QList<std::chrono::milliseconds> pauses;
    UpdateController::Parts parts;
    // Records each pause the loop asks for and sleeps for just 1 ms instead, so several rounds run
    // within the test's timeouts.
    parts.pause = [&](std::chrono::milliseconds d) -> QCoro::Task<void> {
        pauses.append(d);
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    };
    Fixture f(parts);
    f.serverURL = refusingServer();
    // Refused connections do not end the loop: at least three pauses must follow failed polls
    // before the address is switched.
    QTRY_VERIFY(pauses.size() >= 3); // failures do not end the loop
    QCOMPARE(server.requests().size(), 0);
    f.serverURL = server.url();
    QTRY_VERIFY(server.requests().size() >= 2);
    QCOMPARE(f.controller->channel(), QStringLiteral("beta"));
    // Every pause, whether it follows a failure or a success, is requested as 5000 ms.
    for (const auto pause : pauses)
        QCOMPARE(pause, std::chrono::milliseconds(5000));

    f.controller.reset();
    const qsizetype pausesAtEnd = pauses.size();
    // A request that is already on its way may still arrive, so the count is taken only after this
    // wait and must then stay fixed for the next 100 ms.
    QTest::qWait(50); // a request already sent may still reach the server
    const qsizetype requests = server.requests().size();
    QTest::qWait(100);
    QCOMPARE(server.requests().size(), requests); // the loop ends with its controller
    QCOMPARE(pauses.size(), pausesAtEnd);
}

// With the real pause between polls, the loop's frame ends with the controller, before the event
// loop turns again.
void UpdateControllerTest::destructionEndsThePollLoop() {
    TestEnvironment te;
    // Counts sleeps that are in progress before the controller exists, so that sleeps left by
    // other tests do not affect the comparison.
    const int sleepsBefore = LoopStop::sleepsInProgress();
    UpdateController::Parts parts;
    parts.userDriver = std::make_shared<RecordingUserDriver>();
    auto controller = std::make_unique<UpdateController>([] { return refusingServer(); }, te.make(),
                                                         dataFolderOf(te.home), parts);
    // With the default pause and polling left on, construction starts the loop, which is now
    // waiting in exactly one sleep.
    QCOMPARE(LoopStop::sleepsInProgress(), sleepsBefore + 1);
    controller.reset();
    // The sleep count is back right after reset, before any event has been processed.
    QCOMPARE(LoopStop::sleepsInProgress(), sleepsBefore);
}

// A request still waiting for its answer goes with the controller's network access manager; the
// poll that waits on it ends then too.
void UpdateControllerTest::destructionEndsAStatusRequest() {
    // The listener accepts the connection but never reads or writes, so the status request waits
    // with no timeout of the test's own.
    QTcpServer silent; // takes the connection and never answers
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    Fixture f;
    f.serverURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    QCoro::Task<void> poll = f.controller->pollUpdateStatus();
    QTRY_VERIFY(silent.hasPendingConnections());
    QVERIFY(!poll.isReady());
    f.controller.reset();
    // Checked straight after reset, with no event-loop turn in between, so the pending poll has to
    // finish during the controller's destruction.
    QVERIFY(poll.isReady());
}

// Whatever holds the server's port may answer a byte at a time, or take the request and say
// nothing: the status request ends at its deadline all the same, so the next poll can run.
void UpdateControllerTest::aSlowStatusEndsAtItsDeadline_data() {
    QTest::addColumn<bool>("trickles");
    QTest::newRow("a byte every 100 ms") << true;
    QTest::newRow("headers only, then nothing") << false;
}

void UpdateControllerTest::aSlowStatusEndsAtItsDeadline() {
    QFETCH(bool, trickles);
    // Each exchange sends headers that promise 100 000 bytes, then either sends one byte every 100
    // ms or only pauses, stopping as soon as pause or send returns false.
    ThreadedHttpServer slow([&](ThreadedHttpServer::Exchange& e) {
        if (!e.head(200, "Content-Length: 100000\r\n"))
            return;
        while (e.pause(100) && (!trickles || e.send("x"))) {
        }
    });
    UpdateController::Parts parts;
    // A 500 ms deadline keeps the test short; the 10-second wait below leaves ample margin above
    // it.
    parts.statusDeadline = std::chrono::milliseconds(500);
    Fixture f(parts);
    f.serverURL = slow.url(QString());
    QCoro::Task<void> poll = f.controller->pollUpdateStatus();
    QVERIFY(QTest::qWaitFor([&] { return poll.isReady(); }, 10000));
    // The poll makes a single request and does not retry within the same poll after it times out.
    QCOMPARE(slow.requests(), 1);
}

QTEST_MAIN(UpdateControllerTest)
#include "tst_update_controller.moc"
