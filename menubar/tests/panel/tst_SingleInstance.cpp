// A later launch of the companion hands over to the copy already running and ends.
#include "CompanionProcess.h"
#include "StatusAreaStandIn.h"
#include "app/AppDelegate.h"
#include "app/SingleInstance.h"
#include "platform/updater/UpdaterEnvironment.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>

namespace {

bool answersAt(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    return socket.waitForConnected(1000);
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qputenv(UpdateController::feedBaseVariable, "http://127.0.0.1:9/");
        if (!CompanionSandbox::built())
            QSKIP("the companion program is not built");
    }
    void secondLaunchShowsTheFirstCopysPanel_data();
    void secondLaunchShowsTheFirstCopysPanel();
    void crashedCopysLockIsTakenOver();
    void peersThatSayTooMuchOrNothingAreLetGo_data();
    void peersThatSayTooMuchOrNothingAreLetGo();
    void copyStartedByAnUpdateTakesOver_data();
    void copyStartedByAnUpdateTakesOver();
};

void SingleInstanceTest::secondLaunchShowsTheFirstCopysPanel_data() {
    QTest::addColumn<bool>("panelOpen");
    QTest::newRow("panel closed") << false;
    QTest::newRow("panel already open") << true;
}

void SingleInstanceTest::secondLaunchShowsTheFirstCopysPanel() {
    QFETCH(bool, panelOpen);
    CompanionSandbox sandbox;
    // The first copy runs in this test, wired as the program wires it.
    AppDelegate delegate(sandbox.env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    SingleInstance first(sandbox.runtimeFolder());
    QVERIFY(first.claim());
    connect(&first, &SingleInstance::panelRequested, &delegate, &AppDelegate::presentPanel);
    if (panelOpen)
        delegate.handleClick(QRect(300, 0, 22, 24));
    QPointer<QWidget> openPanel = delegate.menuPanel();
    QSignalSpy requests(&first, &SingleInstance::panelRequested);

    std::unique_ptr<QProcess> second = sandbox.start();
    QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, 20000);
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    // The first copy answered that it showed its panel.
    QVERIFY(!second->readAllStandardError().contains("did not answer"));
    QCOMPARE(requests.size(), 1);
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    if (panelOpen)
        QCOMPARE(delegate.menuPanel(), openPanel.data()); // not toggled away and back

    // The second copy did nothing of its own, and the first copy keeps its place.
    QVERIFY(sandbox.launchctl.calls().isEmpty());
    SingleInstance third(sandbox.runtimeFolder());
    QVERIFY(!third.claim());
    QVERIFY(answersAt(first.socketPath()));
}

void SingleInstanceTest::crashedCopysLockIsTakenOver() {
    CompanionSandbox sandbox;
    SingleInstance probe(sandbox.runtimeFolder());

    std::unique_ptr<QProcess> crashed = sandbox.start();
    QTRY_VERIFY_WITH_TIMEOUT(answersAt(probe.socketPath()), 20000);
    ::kill(pid_t(crashed->processId()), SIGKILL);
    QVERIFY(crashed->waitForFinished(10000));
    // It left its lock and its socket behind.
    QVERIFY(QFileInfo::exists(probe.lockPath()));
    QVERIFY(QFileInfo::exists(probe.socketPath()));
    // A child it was starting may hold the listening socket until that child's exec.
    QTRY_VERIFY_WITH_TIMEOUT(!answersAt(probe.socketPath()), 10000);

    std::unique_ptr<QProcess> next = sandbox.start();
    // Answered, not only accepted: its event loop runs, as a launch at login finds it later on.
    QTRY_VERIFY_WITH_TIMEOUT(probe.handOver(2000), 20000);
    QCOMPARE(next->state(), QProcess::Running);

    // And the copy that took over is the one a later launch hands over to.
    std::unique_ptr<QProcess> later = sandbox.start();
    QVERIFY(later->waitForFinished(20000));
    QCOMPARE(later->exitStatus(), QProcess::NormalExit);
    QCOMPARE(later->exitCode(), 0);
    QVERIFY(!later->readAllStandardError().contains("did not answer"));
    QCOMPARE(next->state(), QProcess::Running);
    CompanionSandbox::stop(*next);
}

void SingleInstanceTest::peersThatSayTooMuchOrNothingAreLetGo_data() {
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("a megabyte without a line end") << QByteArray(1 << 20, 'x');
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("half the request") << QByteArray("show-");
}

// The socket is the user's own, but any of their programs can talk to it; the copy that listens
// neither buffers without end nor waits forever, and still answers the next launch.
void SingleInstanceTest::peersThatSayTooMuchOrNothingAreLetGo() {
    QFETCH(QByteArray, said);
    CompanionSandbox sandbox;
    SingleInstance first(sandbox.runtimeFolder());
    QVERIFY(first.claim());
    QSignalSpy requests(&first, &SingleInstance::panelRequested);

    QLocalSocket peer;
    peer.connectToServer(first.socketPath());
    QVERIFY(peer.waitForConnected(1000));
    peer.write(said);
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QLocalSocket::UnconnectedState, 10000);
    QCOMPARE(requests.size(), 0);

    SingleInstance later(sandbox.runtimeFolder());
    QVERIFY(!later.claim());
    bool handedOver = false;
    std::unique_ptr<QThread> launch(QThread::create([&] { handedOver = later.handOver(); }));
    launch->start();
    QTRY_VERIFY(launch->isFinished());
    QVERIFY(handedOver);
    QCOMPARE(requests.size(), 1);
}

void SingleInstanceTest::copyStartedByAnUpdateTakesOver_data() {
    QTest::addColumn<bool>("fromTheRunningCopy");
    QTest::newRow("started by the running copy") << true;
    QTest::newRow("naming another process") << false;
}

// The copy an update starts takes the place of the copy that started it, which ends right after:
// it waits for that copy's end and then runs as the one copy. Naming any other process, it hands
// over to the running copy as every later launch does.
void SingleInstanceTest::copyStartedByAnUpdateTakesOver() {
    QFETCH(bool, fromTheRunningCopy);
    CompanionSandbox sandbox;
    SingleInstance probe(sandbox.runtimeFolder());
    std::unique_ptr<QProcess> running = sandbox.start();
    QTRY_VERIFY_WITH_TIMEOUT(answersAt(probe.socketPath()), 20000);

    QProcessEnvironment environment = sandbox.processEnvironment();
    environment.insert(QString::fromLatin1(UpdaterEnvironment::takeOverVariable),
                       QString::number(fromTheRunningCopy ? running->processId()
                                                          : QCoreApplication::applicationPid()));
    std::unique_ptr<QProcess> started = sandbox.start(environment);
    if (!fromTheRunningCopy) {
        QVERIFY(started->waitForFinished(20000));
        QCOMPARE(started->exitCode(), 0);
        QCOMPARE(running->state(), QProcess::Running);
        CompanionSandbox::stop(*running);
        return;
    }
    // It waits while the copy it replaces runs; that copy ends, as it does right after starting it.
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += started->readAllStandardError()).contains("waiting for the copy this one replaces"),
                             20000);
    QCOMPARE(running->state(), QProcess::Running);
    CompanionSandbox::stop(*running);
    QLockFile lock(probe.lockPath());
    qint64 holder = 0;
    QString host;
    QString app;
    QTRY_VERIFY_WITH_TIMEOUT(lock.getLockInfo(&holder, &host, &app) && holder == started->processId(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(probe.handOver(2000), 30000); // answered: its event loop runs
    QCOMPARE(started->state(), QProcess::Running);
    CompanionSandbox::stop(*started);
}

QTEST_MAIN(SingleInstanceTest)
#include "tst_SingleInstance.moc"
