// What the companion reports when the server cannot serve, with the real launchd stand-in and the
// real server: an app folder moved under a running agent, a port held by another program, a
// server that ignores SIGTERM, and a LaunchAgents folder that cannot be written.
#include "EndToEndSandbox.h"
#include "OperationsFixture.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

namespace {

QString listOutput(const EndToEndSandbox& s) {
    return s.launchctlRun({QStringLiteral("list"), QStringLiteral("com.astrelo.app")}).output;
}

bool processGone(qint64 pid) {
    return ::kill(pid_t(pid), 0) != 0;
}

} // namespace

class ServiceFaultsTest : public QObject {
    Q_OBJECT

private slots:
    // launchd keeps the program of the job it loaded; the install after the move must replace it.
    void aMovedAppFolderEndsWithLaunchdRunningTheNewProgram() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        const qint64 before = s.agentPid();
        QVERIFY(before > 0);

        const QString moved = s.env.dir.path() + QStringLiteral("/Applications/Astrelo Moved.app");
        QVERIFY(QDir().rename(s.appDir, moved));
        s.setAppDir(moved);
        QVERIFY(s.startCompanion());

        const QString program = moved + QStringLiteral("/Contents/Helpers/astrelo");
        QVERIFY2(listOutput(s).contains(QStringLiteral("\"Program\" = \"%1\";").arg(program)),
                 qPrintable(listOutput(s)));
        QVERIFY(EndToEndSandbox::answers(s.port));
        const qint64 after = s.agentPid();
        QVERIFY(after > 0 && after != before);
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(after)).symLinkTarget(), program);
        QVERIFY(s.controller->isRunning());
        QCOMPARE(s.controller->lastError(), QString());
    }

    // The server exits at once when its port is taken: not running, and the user is told why.
    void aPortHeldByAnotherProgramIsReportedNotRunning() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const qint64 held = holder.serverPort();
        LogCapture log;

        QCoro::waitFor(s.controller->changePort(held));

        ServiceController& c = *s.controller;
        QVERIFY(!c.isRunning());
        const QString expected =
            QStringLiteral("The server exited with status 1: astrelo: Port %1 is already in use.").arg(held);
        QVERIFY2(c.lastError().startsWith(expected), qPrintable(c.lastError()));
        QVERIFY2(
            log.lines.contains(QStringLiteral("error: Service failed to start (code 1): ") + c.lastError()),
            qPrintable(log.lines.join(u'\n')));
        QCOMPARE(s.agentPid(), 0);
        // The status poll keeps telling the truth, and keeps the error.
        QSignalSpy polled(&c, &ServiceState::isRunningChanged);
        QVERIFY(polled.wait(10000));
        QVERIFY(!c.isRunning());
        QVERIFY(!c.lastError().isEmpty());
    }

    // bootout returns at once, and launchd kills a server that ignores SIGTERM only after 20 s:
    // the port change starts the server on the new port once the old one has gone.
    void aPortChangeOutlastsAServerThatIgnoresSigterm() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString helpers = s.appDir + QStringLiteral("/Contents/Helpers");
        QVERIFY(
            QFile::rename(helpers + QStringLiteral("/astrelo"), helpers + QStringLiteral("/astrelo-real")));
        // The server underneath ends at the stop, but the job's own process holds out until
        // launchd's kill at its deadline, so the job stays loaded until then. It holds out only
        // while the test runs: once its checks are done, the job's last process ends by itself,
        // and the sandbox need not wait out another deadline to be rid of it.
        const QString holdOut = s.env.dir.path() + QStringLiteral("/hold-out");
        QVERIFY(EndToEndSandbox::writeFile(holdOut, QByteArray()));
        const auto release = qScopeGuard([&] { QFile::remove(holdOut); });
        QVERIFY(EndToEndSandbox::writeFile(
            helpers + QStringLiteral("/astrelo"),
            "#!/bin/sh\ntrap '' TERM\n\"$(dirname \"$0\")/astrelo-real\" &\nwait $!\n"
            "while [ -e '" + QFile::encodeName(holdOut) + "' ]; do sleep 0.2; done\n",
            true));
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        const qint64 before = s.agentPid();
        QVERIFY(before > 0);

        const qint64 next = EndToEndSandbox::freePort();
        QElapsedTimer stopping;
        stopping.start();
        QCoro::waitFor(s.controller->changePort(next));

        QVERIFY(EndToEndSandbox::answers(next, 5000));
        QVERIFY(processGone(before));
        QVERIFY2(stopping.elapsed() > 20000, "the old server did not hold out until launchd's kill");
        QVERIFY(s.controller->isRunning());
        QCOMPARE(s.controller->lastError(), QString());
        // Still there a while later: the start was not taken over by the old job's kill.
        QTest::qWait(2000);
        QVERIFY(EndToEndSandbox::answers(next, 1000));
    }

    void anInstallThatCannotWriteSaysWhy() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString launchAgents = QFileInfo(s.plistPath()).absolutePath();
        QVERIFY(QDir(launchAgents).removeRecursively());
        OperationsFixture::writeFile(launchAgents, "a file where the folder should be");
        LogCapture log;

        QVERIFY(s.startCompanion());

        ServiceController& c = *s.controller;
        QVERIFY(!c.isPlistInstalled());
        QVERIFY(!c.isRunning());
        QVERIFY2(c.lastError().contains(launchAgents), qPrintable(c.lastError()));
        QVERIFY(log.lines.contains(QStringLiteral("error: Service install failed: ") + c.lastError()));
        QVERIFY(s.launchctlRun({QStringLiteral("list"), QStringLiteral("com.astrelo.app")}).status != 0);
    }
};

QTEST_GUILESS_MAIN(ServiceFaultsTest)
#include "tst_ServiceFaults.moc"
