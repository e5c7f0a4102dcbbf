// Uninstall, set-up through the shipped program or the open panel, and start at login.
#include "OperationsFixture.h"

#include <QCoroTask>
#include <QTest>

namespace {

// The launchd service target that the bootout and enable calls are expected to name.
const QString target = QStringLiteral("gui/501/com.astrelo.app");

// A file that cannot be opened reads as empty bytes, so a missing agent and an empty file compare
// alike; the "no agent" row below relies on this.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each slot builds its own OperationsFixture, so fake runner answers, defaults, login item,
// chooser and log start fresh for every case.
class ServiceSetupTest : public QObject {
    Q_OBJECT

private slots:
    // A loaded agent with a running service: uninstall must boot it out, remove only the property
    // list, and record that the user removed it.
    void uninstallARunningService() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo")));
        const QString data = f.defaultDataDir() + QStringLiteral("/astrelo.db");
        OperationsFixture::writeFile(data, "keep");
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        QVERIFY(p.watcher.isArmed());
        // Called after make() so that the runner calls and log lines checked below come only from
        // the uninstall.
        f.forget();
        c.setIsRunning(true);
        // Records the value at every change notification, repeats included, which is why the busy
        // flag below reads true, true, false, false rather than one flip each way.
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);
        FieldHistory<bool> installed(&c, &ServiceState::isPlistInstalledChanged,
                                     &ServiceState::isPlistInstalled);

        QCoro::waitFor(p.setup.uninstallService());

        // bootout is the first command, before the property list is deleted.
        QCOMPARE(f.runner().calls().first().arguments, (QStringList{QStringLiteral("bootout"), target}));
        QVERIFY(!QFileInfo::exists(f.plistPath()));
        // The database in the data folder survives; uninstall touches only the agent.
        QVERIFY(QFileInfo::exists(data));
        QVERIFY(f.defaults->boolForKey(LaunchFacts::serviceRemovedByUserKey));
        QCOMPARE(f.loginItem->unregistrations, 1);
        QVERIFY(!p.watcher.isArmed());
        QCOMPARE(installed.values, QList<bool>{false});
        QCOMPARE(working.values, (QList<bool>{true, true, false, false}));
        QCOMPARE(f.log.lines, (QStringList{QStringLiteral("info: Service stopped via bootout"),
                                           QStringLiteral("info: Service uninstalled")}));
        // Running is cleared by the uninstall itself, without waiting for a status poll.
        QVERIFY(!c.isRunning());
    }

    // Neither a property list nor a running process: there is no bootout and no "stopped" log
    // line, yet the removed-by-user flag and login-item unregistration still happen.
    void uninstallAStoppedServiceWhosePlistIsGone() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);

        QCoro::waitFor(p.setup.uninstallService());

        // Only the check whether launchd still holds a job without a process.
        QCOMPARE(f.commandKinds(), QStringList{QStringLiteral("list")});
        QVERIFY(f.defaults->boolForKey(LaunchFacts::serviceRemovedByUserKey));
        QCOMPARE(f.loginItem->unregistrations, 1);
        QVERIFY(!c.isPlistInstalled());
        // One busy-then-idle pair, against two of each in the running case.
        QCOMPARE(working.values, (QList<bool>{true, false}));
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Service uninstalled")});
    }

    // isRunning is false, but launchd still holds the job, so bootout must still be issued.
    void uninstallAnAgentWhoseServerHasExited() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // Loaded without a process until the bootout.
        f.answer(QStringLiteral("list"), [](int n) {
            // n counts the list calls from 1; only the first reports the job, so any later check
            // sees it gone.
            return n == 1 ? OperationsFixture::listedWithoutProcess() : OperationsFixture::notListed();
        });
        QVERIFY(!c.isRunning());

        QCoro::waitFor(p.setup.uninstallService());

        QCOMPARE(f.runner().count(QStringLiteral("bootout")), 1);
        QVERIFY(!QFileInfo::exists(f.plistPath()));
    }

    // An executable in the helpers folder is used directly, and a successful setup clears the
    // earlier removed-by-user flag.
    void setUpInstallsTheShippedProgramWithoutAsking() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        const QString program = f.helpersDir() + QStringLiteral("/astrelo");
        OperationsFixture::writeFile(program, "#!/bin/sh\n", true);
        f.defaults->setBool(LaunchFacts::serviceRemovedByUserKey, true);
        // Every bootstrap succeeds, and listedOnceBootstrapped makes list report the job only
        // after one.
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        f.listedOnceBootstrapped();

        // setUpService is not awaited, so the result is polled for below.
        p.setup.setUpService();
        // Both must hold: running with the busy flag still set would mean the operation has not
        // finished.
        QTRY_VERIFY(c.isRunning() && !c.isWorking());

        QVERIFY(f.chooser->shown.isEmpty());
        QCOMPARE(f.readPlist().value_or(QVariantMap()).value(QStringLiteral("ProgramArguments")),
                 QVariant(QVariantList{program}));
        QVERIFY(!f.defaults->boolForKey(LaunchFacts::serviceRemovedByUserKey));
        QCOMPARE(f.loginItem->registrations, 1);
    }

    // With no shipped program the open panel is shown; the chooser's default empty answer acts as
    // a cancel.
    void setUpAsksForAProgramWhenNoneIsShipped() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();

        p.setup.setUpService(); // cancelled
        QCOMPARE(f.chooser->shown.size(), 1);
        const OpenPanelOptions options = f.chooser->shown.first();
        QCOMPARE(options.title, QStringLiteral("Select the Astrelo Server Binary"));
        QCOMPARE(options.message,
                 QStringLiteral("Choose the Astrelo server executable to run as a background service."));
        QCOMPARE(options.prompt, QStringLiteral("Install"));
        QVERIFY(options.canChooseFiles && !options.canChooseDirectories && !options.allowsMultipleSelection);
        // Lets any queued continuation of the cancelled setup run before checking that it did
        // nothing.
        QCoreApplication::processEvents();
        QVERIFY(!QFileInfo::exists(f.plistPath()));
        QVERIFY(f.runner().calls().isEmpty());
        QVERIFY(f.log.lines.isEmpty());

        // A picked file goes into the agent unexamined, executable or not.
        const QString picked = f.env.dir.path() + QStringLiteral("/My Server/readme.txt");
        OperationsFixture::writeFile(picked, "text");
        f.chooser->answer = picked;
        p.setup.setUpService();
        // Polls until the second setup has finished and bootstrap has been run at least once.
        QTRY_VERIFY(!c.isWorking() && f.runner().count(QStringLiteral("bootstrap")) > 0);
        QCOMPARE(f.readPlist().value_or(QVariantMap()).value(QStringLiteral("ProgramArguments")),
                 QVariant(QVariantList{picked}));
        QCOMPARE(f.log.lines.first(), QStringLiteral("info: Installing service: ") + picked);
    }

    void startAtLoginWritesRunAtLoadAndEnables_data() {
        QTest::addColumn<bool>("wanted");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    // The agent starts with RunAtLoad set to the opposite of the wanted value, so every row is a
    // real change.
    void startAtLoginWritesRunAtLoadAndEnables() {
        QFETCH(bool, wanted);
        OperationsFixture f;
        QVariantMap plist =
            OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"), QStringLiteral("9100"));
        plist[QStringLiteral("RunAtLoad")] = !wanted;
        f.writePlist(plist);
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        FieldHistory<bool> startAtLogin(&c, &ServiceState::startAtLoginChanged,
                                        &ServiceState::startAtLogin);

        QCoro::waitFor(p.setup.setStartAtLogin(wanted));

        plist[QStringLiteral("RunAtLoad")] = wanted;
        // Equality with the whole map shows that RunAtLoad is the only key changed and that the
        // PORT of 9100 is kept.
        QVERIFY(f.readPlist() == plist);
        // The file is rewritten as an XML property list.
        QVERIFY(readBytes(f.plistPath()).startsWith("<?xml"));
        // Only enable is run; the job is neither booted out nor bootstrapped again.
        QCOMPARE(f.runner().argumentLists(),
                 QList<QStringList>{(QStringList{QStringLiteral("enable"), target})});
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Start at login set to ") +
                                          (wanted ? QStringLiteral("true") : QStringLiteral("false"))});
        // One notification, carrying the new value.
        QCOMPARE(startAtLogin.values, QList<bool>{wanted});
    }

    void startAtLoginWithoutAUsableAgentChangesNothingElse_data() {
        QTest::addColumn<QByteArray>("bytes"); // empty: no property list at all
        QTest::newRow("no agent") << QByteArray();
        QTest::newRow("root is an array") << PropertyList::toXml(QVariantList{true}).value();
        QTest::newRow("not a property list") << QByteArray("RunAtLoad=true");
    }
    // Without an agent only the switch moves; an agent whose file cannot be read is left as it is,
    // the switch shows what launchd will go by, and the user is told why.
    void startAtLoginWithoutAUsableAgentChangesNothingElse() {
        QFETCH(QByteArray, bytes);
        OperationsFixture f;
        if (!bytes.isEmpty())
            OperationsFixture::writeFile(f.plistPath(), bytes);
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();

        QCoro::waitFor(p.setup.setStartAtLogin(false));

        // Unusable bytes are left exactly as they were, and no file is created where there was
        // none.
        QCOMPARE(readBytes(f.plistPath()), bytes);
        QCOMPARE(QFileInfo::exists(f.plistPath()), !bytes.isEmpty());
        QVERIFY(f.runner().calls().isEmpty());
        if (bytes.isEmpty()) {
            QVERIFY(!c.startAtLogin());
            QVERIFY(f.log.lines.isEmpty());
            QCOMPARE(c.lastError(), QString());
        } else {
            // With a file present but unreadable, the switch stays on even though false was asked
            // for.
            QVERIFY(c.startAtLogin());
            // The error names the agent's path so the user can find the file.
            QVERIFY2(c.lastError().contains(f.plistPath()), qPrintable(c.lastError()));
            QCOMPARE(f.log.lines,
                     QStringList{QStringLiteral("error: Start at login could not be set to false: ") + c.lastError()});
        }
        QCoro::waitFor(p.control.refreshStatus());
        QVERIFY(c.startAtLogin()); // what the file really says
    }
};

// Runs without a GUI event loop; the open panel here is the fixture's chooser.
QTEST_GUILESS_MAIN(ServiceSetupTest)
#include "tst_ServiceSetup.moc"
