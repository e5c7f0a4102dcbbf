// The start-up reconciliation and the routines it runs: install, move and restart after update,
// against a scripted launchctl.
#include "OperationsFixture.h"

#include <QCoroTask>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// This is the target string that kickstart is expected to name in restartInPlace.
const QString target = QStringLiteral("gui/501/com.astrelo.app");

// Ships an executable script as helpers/astrelo and an Info.plist whose bundle version, "42"
// unless given, is the app build the start-up run records.
void shipServer(OperationsFixture& f, const QString& build = QStringLiteral("42")) {
    OperationsFixture::writeFile(f.helpersDir() + QStringLiteral("/astrelo"), "#!/bin/sh\n", true);
    OperationsFixture::writeFile(
        f.appDir() + QStringLiteral("/Contents/Info.plist"),
        PropertyList::toXml(QVariantMap{{QStringLiteral("CFBundleVersion"), build}}).value());
}

QVariant programOf(const OperationsFixture& f) {
    // Gives an invalid QVariant when no agent plist exists.
    return f.readPlist().value_or(QVariantMap()).value(QStringLiteral("ProgramArguments"));
}

// A file where a folder the writer needs should be, so that it cannot make it.
void block(const QString& path) {
    // Writing the file creates any parent folders the writer needs but leaves the named path as a
    // file.
    OperationsFixture::writeFile(path, "not a folder");
}

} // namespace

// launchctl is scripted through f.runner(): setDefault fixes the answer to every call of a kind,
// and answer receives n, the 1-based count of that kind's calls.
class ReconciliationTest : public QObject {
    Q_OBJECT

private slots:
    // A clean first start installs the shipped server, bootstraps it, arms the watcher, registers
    // the login item once and records build 42. bootstrap succeeds, and list finds the job only
    // once it has been bootstrapped.
    void firstStartInstallsTheShippedServer() {
        OperationsFixture f;
        shipServer(f);
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        f.listedOnceBootstrapped();
        ServiceParts& p = f.reconcile();
        ServiceState& c = p.state;

        const QString program = f.helpersDir() + QStringLiteral("/astrelo");
        // Exactly these two lines, in this order: install, then bootstrap on the default port.
        QCOMPARE(f.log.lines, (QStringList{QStringLiteral("info: Installing service: ") + program,
                                           QStringLiteral("info: Service bootstrapped on port 8080")}));
        QCOMPARE(programOf(f), QVariant(QVariantList{program}));
        QVERIFY(c.isPlistInstalled());
        QVERIFY(p.watcher.isArmed());
        QCOMPARE(f.loginItem->registrations, 1);
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 1);
        QVERIFY(c.isRunning());
        QVERIFY(!c.isWorking());
        // The recorded build comes from the shipped Info.plist.
        QCOMPARE(f.defaults->stringForKey(LaunchFacts::serviceBuildKey), QStringLiteral("42"));
        QVERIFY(!f.defaults->boolForKey(LaunchFacts::serviceRemovedByUserKey));
    }

    // When the user removed the service, no plist is written, no launchctl call is made and
    // nothing is logged. The marker is still consumed and the build still recorded.
    void aRemovedServiceIsNotInstalledAgain() {
        OperationsFixture f;
        shipServer(f);
        f.defaults->setBool(LaunchFacts::serviceRemovedByUserKey, true);
        const QString marker = f.defaultDataDir() + QStringLiteral("/updates/service-restart-pending");
        OperationsFixture::writeFile(marker, QByteArray());
        ServiceParts& p = f.reconcile();
        ServiceState& c = p.state;

        QVERIFY(!QFileInfo::exists(f.plistPath()));
        // The marker is consumed even though there is no agent to restart, so it cannot fire
        // later.
        QVERIFY(!QFileInfo::exists(marker)); // removed all the same
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 0);
        QCOMPARE(f.runner().count(QStringLiteral("kickstart")), 0);
        QVERIFY(f.log.lines.isEmpty());
        QVERIFY(!c.isPlistInstalled());
        QCOMPARE(f.defaults->stringForKey(LaunchFacts::serviceBuildKey), QStringLiteral("42"));
    }

    // The install is tried again at the next start, and says each time why it failed.
    void anInstallThatCannotWriteShowsWhyAndIsTriedAgain() {
        OperationsFixture f;
        shipServer(f);
        // A file in place of LaunchAgents makes the plist write fail.
        block(f.env.home + QStringLiteral("/Library/LaunchAgents"));
        ServiceParts& p = f.reconcile();
        ServiceState& c = p.state;

        QVERIFY(!c.isPlistInstalled());
        QVERIFY(!c.isWorking());
        // The error names the folder that could not be made.
        QVERIFY2(c.lastError().contains(f.env.home + QStringLiteral("/Library/LaunchAgents")),
                 qPrintable(c.lastError()));
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 0);
        // The login item is registered only after a successful install.
        QCOMPARE(f.loginItem->registrations, 0);
        QCOMPARE(f.log.lines,
                 (QStringList{QStringLiteral("info: Installing service: ") + f.helpersDir() +
                                  QStringLiteral("/astrelo"),
                              QStringLiteral("error: Service install failed: ") + c.lastError()}));
        QCOMPARE(f.defaults->stringForKey(LaunchFacts::serviceBuildKey), QStringLiteral("42"));
        // Deciding again on fresh facts still gives installBundled, so the next start retries.
        QCOMPARE(ServicePolicy::decide(p.facts.gatherLaunchState(c.isPlistInstalled())),
                 ServicePolicy::LaunchDecision::installBundled);
    }

    void aMarkerOrANewBuildRestartsTheServerOnce_data() {
        QTest::addColumn<bool>("marker");
        QTest::addColumn<QString>("recordedBuild"); // empty: never recorded
        QTest::addColumn<bool>("restarts");
        QTest::newRow("marker") << true << QStringLiteral("42") << true;
        QTest::newRow("new companion build") << false << QStringLiteral("41") << true;
        // A missing recorded build is treated like a different one and triggers a restart.
        QTest::newRow("first run with an agent") << false << QString() << true;
        QTest::newRow("same build, no marker") << false << QStringLiteral("42") << false;
    }
    void aMarkerOrANewBuildRestartsTheServerOnce() {
        QFETCH(bool, marker);
        QFETCH(QString, recordedBuild);
        QFETCH(bool, restarts);
        OperationsFixture f;
        shipServer(f);
        f.writePlist(OperationsFixture::agentPlist(f.helpersDir() + QStringLiteral("/astrelo")));
        if (marker)
            OperationsFixture::writeFile(
                f.defaultDataDir() + QStringLiteral("/updates/service-restart-pending"), "");
        if (!recordedBuild.isEmpty())
            f.defaults->setString(LaunchFacts::serviceBuildKey, recordedBuild);
        f.defaults->buildWrites = 0;
        f.runner().setDefault(QStringLiteral("kickstart"), {QString(), 0});
        // The first 1000 list queries find the job running.
        f.listedFor(1000);
        f.reconcile();

        QCOMPARE(f.runner().count(QStringLiteral("kickstart")), restarts ? 1 : 0);
        QCOMPARE(f.log.lines, restarts ? QStringList{QStringLiteral("info: Service restarted after update")}
                                       : QStringList());
        // Every row ends with 42 recorded, so a second start with no marker would not restart
        // again.
        QCOMPARE(f.defaults->stringForKey(LaunchFacts::serviceBuildKey), QStringLiteral("42"));
        QVERIFY(f.state->isRunning());
    }

    void moveToBundledServer_data() {
        QTest::addColumn<ProcessResult>("status"); // what list says before the move
        QTest::addColumn<bool>("runAtLoad");
        QTest::addColumn<bool>("stops");
        QTest::addColumn<bool>("starts");
        QTest::newRow("running: stopped and started again")
            << OperationsFixture::listed() << false << true << true;
        QTest::newRow("loaded without a process or start at load: stays stopped")
            << OperationsFixture::listedWithoutProcess() << false << true << false;
        QTest::newRow("loaded without a process but start at load: started")
            << OperationsFixture::listedWithoutProcess() << true << true << true;
        QTest::newRow("not loaded: rewritten only")
            << OperationsFixture::notListed() << true << false << false;
    }
    // The move rewrites ProgramArguments and nothing else in the plist. A loaded job is booted
    // out, and it is started again only if it was running or starts at load.
    void moveToBundledServer() {
        QFETCH(ProcessResult, status);
        QFETCH(bool, runAtLoad);
        QFETCH(bool, stops);
        QFETCH(bool, starts);
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        // Port 9100 and ThrottleInterval 5 let the test see that these values survive the rewrite.
        QVariantMap old =
            OperationsFixture::agentPlist(QStringLiteral("/old/astrelo"), QStringLiteral("9100"));
        old[QStringLiteral("RunAtLoad")] = runAtLoad;
        old[QStringLiteral("ThrottleInterval")] = qint64(5);
        f.writePlist(old);
        f.forget();
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        f.runner().setDefault(QStringLiteral("kickstart"), {QString(), 0});
        // The status query, then (after a stop) not listed until the start has bootstrapped it.
        f.answer(QStringLiteral("list"), [status, &f](int n) {
            if (n == 1)
                return status;
            return f.runner().count(QStringLiteral("bootstrap")) > 0 ? OperationsFixture::listed()
                                                                     : OperationsFixture::notListed();
        });
        const QString program = f.env.dir.path() + QStringLiteral("/new/astrelo");

        QCoro::waitFor(p.reconciliation.moveToBundledServer(program));

        QCOMPARE(f.runner().count(QStringLiteral("bootout")), stops ? 1 : 0);
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), starts ? 1 : 0);
        // Bootstrapped without start at load, the job needs a kickstart to run.
        QCOMPARE(f.runner().count(QStringLiteral("kickstart")), starts && !runAtLoad ? 1 : 0);
        QVERIFY(f.log.lines.contains(QStringLiteral("info: Moving the LaunchAgent to the bundled server")));
        const QVariantMap now = f.readPlist().value_or(QVariantMap());
        QCOMPARE(now.value(QStringLiteral("ProgramArguments")), QVariant(QVariantList{program}));
        QCOMPARE(now.value(QStringLiteral("EnvironmentVariables")).toMap().value(QStringLiteral("PORT")),
                 QVariant(QStringLiteral("9100")));
        // The job keeps its RunAtLoad setting, so the move does not change whether it starts at
        // login.
        QCOMPARE(now.value(QStringLiteral("RunAtLoad")), QVariant(runAtLoad));
        QCOMPARE(now.value(QStringLiteral("ThrottleInterval")), QVariant(qint64(5)));
        QCOMPARE(c.isRunning(), starts);
        QCOMPARE(c.lastError(), QString());
        if (starts)
            QCOMPARE(f.log.lines.last(), QStringLiteral("info: Service bootstrapped on port 9100"));
    }

    void aMoveThatCannotWriteShowsTheError() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        const QVariantMap old = OperationsFixture::agentPlist(QStringLiteral("/old/astrelo"));
        f.writePlist(old);
        // A file at Library/Logs makes the move's write fail before any launchctl action.
        block(f.env.home + QStringLiteral("/Library/Logs"));
        f.forget();

        QCoro::waitFor(p.reconciliation.moveToBundledServer(QStringLiteral("/new/astrelo")));

        QVERIFY(!c.lastError().isEmpty());
        // The agent plist is compared as a map and must equal the old one.
        QVERIFY(f.readPlist() == old);
        QCOMPARE(f.runner().count(QStringLiteral("bootout")), 0);
    }

    // A move whose write fails leaves the running server untouched (no stop, no start), and its
    // error, logged, outlasts the status refreshes that find the old server running.
    void aFailedMoveLeavesTheRunningServerAndSaysSo() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/old/astrelo")));
        block(f.env.home + QStringLiteral("/Library/Logs"));
        f.forget();
        // list keeps finding the old server, so the refresh below sees it running.
        f.listedFor(1000);

        QCoro::waitFor(p.reconciliation.moveToBundledServer(QStringLiteral("/new/astrelo")));
        // The explicit status refresh must not wipe the move's error.
        QCoro::waitFor(p.control.checkStatus());

        QCOMPARE(f.runner().count(QStringLiteral("bootout")), 0);
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 0);
        QVERIFY(c.isRunning());
        QVERIFY2(c.lastError().contains(f.env.home + QStringLiteral("/Library/Logs")), qPrintable(c.lastError()));
        QVERIFY2(c.lastError().contains(QStringLiteral("still runs its old server")), qPrintable(c.lastError()));
        QVERIFY(
            f.log.lines.contains(QStringLiteral("error: Moving the LaunchAgent failed: ") + c.lastError()));
    }

    // After the app folder moved, the agent names a program that is gone while launchd still runs
    // it: the install boots it out and waits for it before the bootstrap reads the new plist.
    void anInstallOverALoadedAgentBootsItOutFirst_data() {
        QTest::addColumn<int>("listedChecks"); // list answers, after the first, that still find it
        QTest::newRow("gone at once") << 0;
        QTest::newRow("gone after 70 checks") << 70;
    }
    // list finds the job until a bootout, then misses it once n passes 1 + listedChecks, and finds
    // it again after a bootstrap.
    void anInstallOverALoadedAgentBootsItOutFirst() {
        QFETCH(int, listedChecks);
        OperationsFixture f;
        shipServer(f);
        f.writePlist(OperationsFixture::agentPlist(f.env.dir.path() + QStringLiteral("/Moved.app/astrelo")));
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        f.answer(QStringLiteral("list"), [&f, listedChecks](int n) {
            const bool bootedOut = f.runner().count(QStringLiteral("bootout")) > 0;
            const bool bootstrapped = f.runner().count(QStringLiteral("bootstrap")) > 0;
            // Worked example with 70 checks: n = 1 is the status query; n = 2 to 71 still find the
            // job; n = 72 misses; one refresh list follows, giving 72 = 70 + 2.
            return bootstrapped || !bootedOut || n <= 1 + listedChecks ? OperationsFixture::listed()
                                                                       : OperationsFixture::notListed();
        });
        f.reconcile();

        const QStringList kinds = f.commandKinds();
        QCOMPARE(kinds.count(QStringLiteral("bootout")), 1);
        QVERIFY(kinds.indexOf(QStringLiteral("bootout")) < kinds.indexOf(QStringLiteral("bootstrap")));
        // Between the two, only lists: until one misses the job, and the refresh that follows.
        const qsizetype bootout = kinds.indexOf(QStringLiteral("bootout"));
        // The slice runs from just after the bootout to the enable that precedes the bootstrap.
        QStringList between = kinds.mid(bootout + 1, kinds.indexOf(QStringLiteral("enable")) - bootout - 1);
        between.removeAll(QStringLiteral("print")); // what a refresh asks of a job still there
        QCOMPARE(between, QStringList(listedChecks + 2, QStringLiteral("list")));
        QCOMPARE(f.log.lines.last(), QStringLiteral("info: Service bootstrapped on port 8080"));
        QVERIFY(f.state->isRunning());
        QCOMPARE(f.state->lastError(), QString());
    }

    // A successful kickstart restarts the job in place, with no pauses and no bootout. It clears
    // the old error, and isWorking flips on and back off.
    void restartInPlace() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        f.listedFor(1000);
        f.runner().setDefault(QStringLiteral("kickstart"), {QString(), 0});
        // FieldHistory collects each value isWorkingChanged reports.
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);
        c.setLastError(QStringLiteral("old failure"));

        QCoro::waitFor(p.reconciliation.restartServiceAfterUpdate());

        // The exact argument lists: the status query, the kickstart with -k aimed at target, and
        // the refresh.
        QCOMPARE(f.runner().argumentLists(),
                 (QList<QStringList>{{QStringLiteral("list"), QStringLiteral("com.astrelo.app")},
                                     {QStringLiteral("kickstart"), QStringLiteral("-k"), target},
                                     {QStringLiteral("list"), QStringLiteral("com.astrelo.app")}}));
        QVERIFY(f.env.pauses.isEmpty());
        QCOMPARE(working.values, (QList<bool>{true, false}));
        QCOMPARE(c.lastError(), QString());
        QVERIFY(c.isRunning());
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Service restarted after update")});
    }

    // With no successful kickstart answer, the restart falls back to a bootout, waits for the job
    // to leave, enables it, bootstraps it, then refreshes.
    void aFailedKickstartFallsBackToStopAndStart() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        // Listed for the status query; gone after the bootout; back after the bootstrap.
        f.listedOnceBootstrapped(1);

        QCoro::waitFor(p.reconciliation.restartServiceAfterUpdate());

        QCOMPARE(f.commandKinds(),
                 (QStringList{QStringLiteral("list"), QStringLiteral("kickstart"), QStringLiteral("bootout"),
                              QStringLiteral("list"), QStringLiteral("list"), QStringLiteral("enable"),
                              QStringLiteral("bootstrap"), QStringLiteral("list"), QStringLiteral("list"),
                              QStringLiteral("print")}));
        // The restart is logged as done only after the stop and start have both been logged.
        QCOMPARE(f.log.lines, (QStringList{QStringLiteral("info: Service stopped via bootout"),
                                           QStringLiteral("info: Service bootstrapped on port 8080"),
                                           QStringLiteral("info: Service restarted after update")}));
        QVERIFY(c.isRunning());
    }

    // The old process outlasts launchd's kill deadline: nothing is started, the error stays to
    // be read, and nothing is logged as done.
    void anOldProcessThatNeverGoesIsReported_data() {
        QTest::addColumn<bool>("move"); // the move to the bundled server; else the restart after an update
        QTest::newRow("move") << true;
        QTest::newRow("restart after an update, kickstart failed") << false;
    }
    // kickstart exits with 5 and list always finds the job, so the old process never leaves.
    // Nothing is bootstrapped, the error says it did not stop, and no success line is logged.
    void anOldProcessThatNeverGoesIsReported() {
        QFETCH(bool, move);
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/old/astrelo")));
        f.forget();
        f.runner().setDefault(QStringLiteral("kickstart"), {QString(), 5});
        f.answer(QStringLiteral("list"), [](int) { return OperationsFixture::listed(); });

        if (move)
            QCoro::waitFor(p.reconciliation.moveToBundledServer(f.env.dir.path() + QStringLiteral("/new/astrelo")));
        else
            QCoro::waitFor(p.reconciliation.restartServiceAfterUpdate());

        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 0);
        QVERIFY2(c.lastError().contains(QStringLiteral("did not stop")), qPrintable(c.lastError()));
        QVERIFY(!f.log.lines.contains(QStringLiteral("info: Service restarted after update")));
        // Only the post-update restart logs its failure as the last line.
        if (!move)
            QVERIFY(
                f.log.lines.last().startsWith(QStringLiteral("error: Post-update service restart failed")));
    }

    // Only the first kickstart succeeds and the job is never listed again, so the restart gives
    // up. It then stops, then tries 20 bootstraps, and finally logs the failure.
    void anAgentNeverListedAfterTheRestartIsStartedAfresh() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        f.listedFor(1); // only the status query finds it
        f.answer(QStringLiteral("kickstart"), [](int n) {
            return ProcessResult{QString(), n == 1 ? 0 : 113};
        });

        QCoro::waitFor(p.reconciliation.restartServiceAfterUpdate());

        // 40 restart checks with 40 pauses; the stop's one check; the start's 20 attempts and 40 waits.
        QCOMPARE(f.runner().count(QStringLiteral("list")), 1 + 40 + 1 + 1 + 20 + 40 + 1);
        QCOMPARE(f.pauses(250ms), 40 + 40);
        // 19 half-second pauses separate the 20 bootstrap attempts.
        QCOMPARE(f.pauses(500ms), 19);
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 20);
        QCOMPARE(f.log.lines.last(),
                 QStringLiteral("error: Post-update service restart failed: launchctl exited with code 5"));
        // After every attempt fails, the state is neither running nor working.
        QVERIFY(!c.isRunning());
        QVERIFY(!c.isWorking());
    }

    // A job that is loaded but has no process and does not start at load is not restarted. Only
    // the query and the refresh run, isWorking never changes, and nothing is logged.
    void anInactiveAgentIsLeftAlone() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        QVariantMap plist = OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"));
        plist[QStringLiteral("RunAtLoad")] = false;
        f.writePlist(plist);
        f.forget();
        f.answer(QStringLiteral("list"), [](int) { return OperationsFixture::listedWithoutProcess(); });
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);

        QCoro::waitFor(p.reconciliation.restartServiceAfterUpdate());

        QCOMPARE(f.runner().count(QStringLiteral("kickstart")), 0);
        QCOMPARE(f.runner().count(QStringLiteral("list")), 2); // the query and the refresh
        QVERIFY(working.values.isEmpty());
        QVERIFY(f.log.lines.isEmpty());
        // startAtLogin follows the plist's RunAtLoad, which is false here.
        QVERIFY(!c.startAtLogin());
    }
};

QTEST_GUILESS_MAIN(ReconciliationTest)
#include "tst_Reconciliation.moc"
