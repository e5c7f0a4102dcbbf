// Start, stop, port change and the status refresh against a scripted launchctl: command sequences and counts, pauses,
// lastError, log lines, and the published fields as observed through their change signals.
#include "FileSizeLimit.h"
#include "OperationsFixture.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>
#include <plist/plist.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// Builds the expected pause list as count equal entries, the form in which the fixture records
// each pause.
QList<std::chrono::milliseconds> repeated(int count, std::chrono::milliseconds length) {
    return QList<std::chrono::milliseconds>(count, length);
}

// Writes the dictionary as XML through PropertyList, then has libplist turn it into the binary
// form. Both libplist buffers are freed once the bytes have been copied into the returned array.
QByteArray binaryPlist(const QVariantMap& dictionary) {
    const QByteArray xml = PropertyList::toXml(dictionary).value();
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    QByteArray binary(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return binary;
}

// Gives an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The launchctl service target, domain plus label, passed to bootout, enable, kickstart and print.
// bootstrap takes the bare domain and the plist path instead.
const QString target = QStringLiteral("gui/501/com.astrelo.app");

} // namespace

class ServiceOperationsTest : public QObject {
    Q_OBJECT

private slots:
    // listedChecks is how many "list" answers still show the agent before it goes. With 3, the
    // fourth check misses it, which makes 4 checks and 3 pauses. With 1000 the stop gives up at
    // its cap of 60 checks.
    void stop_data() {
        QTest::addColumn<int>("listedChecks"); // checks that still find the agent
        QTest::addColumn<int>("checks");
        QTest::newRow("not loaded: one check, no pause") << 0 << 1;
        QTest::newRow("gone at the fourth check") << 3 << 4;
        QTest::newRow("never gone: 60 checks, 60 pauses") << 1000 << 60;
    }
    void stop() {
        QFETCH(int, listedChecks);
        QFETCH(int, checks);
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        f.listedFor(listedChecks);
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);
        // Set before the stop to show that stopping does not clear an earlier error.
        c.setLastError(QStringLiteral("kept"));

        QCoro::waitFor(p.control.stopService());

        QCOMPARE(f.runner().calls().first().arguments, (QStringList{QStringLiteral("bootout"), target}));
        // The bootout is run with a 30-second timeout.
        QCOMPARE(f.runner().calls().first().timeout, 30.0);
        QCOMPARE(f.runner().count(QStringLiteral("bootout")), 1);
        // The stop's checks, plus one more "list" from the status refresh that closes the stop.
        QCOMPARE(f.runner().count(QStringLiteral("list")), checks + 1); // and the closing refresh
        // Each check that still finds the agent is followed by a 250 ms pause, so the count is
        // min(listedChecks, 60). A first check that misses causes no pause.
        QCOMPARE(f.env.pauses, repeated(listedChecks >= 60 ? 60 : listedChecks, 250ms));
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Service stopped via bootout")});
        // isWorking is raised once at the start of the stop and lowered once at its end.
        QCOMPARE(working.values, (QList<bool>{true, false}));
        // Only when all 60 checks still found the agent does the closing refresh find it too and
        // report it running.
        QCOMPARE(c.isRunning(), listedChecks >= 60); // from the refresh
        QCOMPARE(c.lastError(), QStringLiteral("kept"));
    }

    // What a refresh publishes: isRunning from launchd, startAtLogin from the plist, both assigned
    // every time; an error goes only once the agent runs while no operation is under way.
    void refreshAppliesLaunchd_data() {
        QTest::addColumn<int>("listStatus");
        QTest::addColumn<QString>("listOutput");
        QTest::addColumn<bool>("working");
        QTest::addColumn<QString>("errorAfter");
        // An answer with a PID means a running process. One with only LastExitStatus (256, exit 1)
        // is a loaded job whose server exited.
        const QString withProcess = QStringLiteral("{\n\t\"PID\" = 709;\n};\n");
        const QString exited = QStringLiteral("{\n\t\"LastExitStatus\" = 256;\n};\n");
        QTest::newRow("running, idle: error emptied") << 0 << withProcess << false << "";
        QTest::newRow("running, working: error kept") << 0 << withProcess << true << "Bootstrap failed";
        QTest::newRow("loaded, its server exited: not running, error kept")
            << 0 << exited << false << "Bootstrap failed";
        // 113 is the status the fixture gives "list" for a job launchd does not have loaded.
        QTest::newRow("not loaded: error kept") << 113 << QString() << false << "Bootstrap failed";
    }
    void refreshAppliesLaunchd() {
        QFETCH(int, listStatus);
        QFETCH(QString, listOutput);
        QFETCH(bool, working);
        QFETCH(QString, errorAfter);
        OperationsFixture f;
        f.writePlist({{QStringLiteral("RunAtLoad"), false}});
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.runner().setDefault(QStringLiteral("list"), {listOutput, listStatus});
        c.setIsWorking(working);
        // whileNotRunning lets the refresh drop the error once the agent runs, but only while no
        // operation is under way.
        c.setLastError(QStringLiteral("Bootstrap failed"), ErrorLasts::whileNotRunning);
        QSignalSpy running(&c, &ServiceState::isRunningChanged);
        QSignalSpy atLogin(&c, &ServiceState::startAtLoginChanged);

        // Two refreshes with the same answer show that the fields are assigned, and their signals
        // emitted, even when nothing changed.
        QCoro::waitFor(p.control.refreshStatus());
        QCoro::waitFor(p.control.refreshStatus());

        // isRunning follows whether the answer has a PID, so a loaded job without a process counts
        // as not running.
        QCOMPARE(c.isRunning(), listOutput.contains(QLatin1String("PID")));
        // startAtLogin is read from the plist's RunAtLoad, which is false here.
        QCOMPARE(c.startAtLogin(), false);
        QCOMPARE(c.lastError(), errorAfter);
        QCOMPARE(c.isWorking(), working);
        // Assigned on every refresh, changed or not.
        QCOMPARE(running.count(), 2);
        QCOMPARE(atLogin.count(), 2);
    }

    void startThatNeverLoads_data() {
        QTest::addColumn<QString>("bootstrapOutput");
        QTest::addColumn<QString>("expectedError");
        // With no output, the error falls back to naming launchctl's exit code. Otherwise
        // launchctl's own text is used as it stands, including its line end.
        QTest::newRow("silent launchctl") << QString() << QStringLiteral("launchctl exited with code 5");
        QTest::newRow("launchctl's own text") << QStringLiteral("Bootstrap failed: 5: Input/output error\n")
                                              << QStringLiteral("Bootstrap failed: 5: Input/output error\n");
    }
    void startThatNeverLoads() {
        QFETCH(QString, bootstrapOutput);
        QFETCH(QString, expectedError);
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // Every bootstrap fails with status 5 and prints the row's text.
        f.runner().setDefault(QStringLiteral("bootstrap"), {bootstrapOutput, 5});
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);
        FieldHistory<QString> errors(&c, &ServiceState::lastErrorChanged, &ServiceState::lastError);

        QCoro::waitFor(p.control.startService());

        QCOMPARE(f.runner().count(QStringLiteral("enable")), 1);
        // The start makes 20 load attempts. Each one is a bootstrap, a "list" to check whether the
        // job is loaded, and a kickstart.
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), 20);
        QCOMPARE(f.runner().count(QStringLiteral("kickstart")), 20);
        // 20 loaded checks, then 40 checks waiting for a process, then the closing refresh.
        QCOMPARE(f.runner().count(QStringLiteral("list")), 20 + 40 + 1); // loaded checks, waits, refresh
        // enable runs once, before the first attempt. The next attempt begins with another
        // bootstrap right after the kickstart.
        QCOMPARE(f.commandKinds().mid(0, 5),
                 (QStringList{QStringLiteral("enable"), QStringLiteral("bootstrap"), QStringLiteral("list"),
                              QStringLiteral("kickstart"), QStringLiteral("bootstrap")}));
        // The 19 gaps between the 20 attempts are 500 ms each. The wait then pauses 250 ms before
        // each of its 40 checks, 10 s in all.
        QCOMPARE(f.env.pauses, repeated(19, 500ms) + repeated(40, 250ms));
        QCOMPARE(c.lastError(), expectedError);
        // lastError changes once, from empty to the failure text. The attempts do not each set it
        // again.
        QCOMPARE(errors.values, (QStringList{QString(), expectedError}));
        // The single error line carries the bootstrap's code and the same text as lastError.
        QCOMPARE(f.log.lines,
                 QStringList{QStringLiteral("error: Service failed to start (code 5): ") + expectedError});
        QCOMPARE(working.values, (QList<bool>{true, false}));
        QVERIFY(!c.isRunning());
    }

    void startThatFailsToLoadButComesUp() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // 20 loaded checks fail, then the third wait check finds the agent.
        f.answer(QStringLiteral("list"), [](int n) {
            return n >= 23 ? OperationsFixture::listed() : OperationsFixture::notListed();
        });
        FieldHistory<QString> errors(&c, &ServiceState::lastErrorChanged, &ServiceState::lastError);
        FieldHistory<bool> running(&c, &ServiceState::isRunningChanged, &ServiceState::isRunning);

        QCoro::waitFor(p.control.startService());

        // The failed load sets the error, and the wait that finds the agent clears it again.
        QCOMPARE(errors.values,
                 (QStringList{QString(), QStringLiteral("launchctl exited with code 5"), QString()}));
        QCOMPARE(running.values, (QList<bool>{false, false, true, true})); // three waits, then the refresh
        // The 500 ms gaps of all 20 attempts, then one 250 ms pause before each of the three wait
        // checks.
        QCOMPARE(f.env.pauses, repeated(19, 500ms) + repeated(3, 250ms));
        QVERIFY(!c.isWorking());
    }

    void startAtTheKickstartOfTheThirdAttempt() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"), QStringLiteral("9123")));
        f.forget();
        // The first two kickstarts fail with 113 and the third succeeds. That success ends the
        // load phase even though no loaded check found the job.
        f.answer(QStringLiteral("kickstart"), [](int n) {
            return ProcessResult{QString(), n == 3 ? 0 : 113};
        });
        // Calls 1 to 3 are the loaded checks of the three attempts. Call 4 is the first wait check
        // and finds the agent, and call 5 is the refresh.
        f.answer(QStringLiteral("list"),
                 [](int n) { return n >= 4 ? OperationsFixture::listed() : OperationsFixture::notListed(); });

        QCoro::waitFor(p.control.startService());

        const QString plist = f.plistPath();
        QCOMPARE(f.runner().argumentLists(),
                 (QList<QStringList>{{QStringLiteral("enable"), target},
                                     {QStringLiteral("bootstrap"), QStringLiteral("gui/501"), plist},
                                     {QStringLiteral("list"), QStringLiteral("com.astrelo.app")},
                                     {QStringLiteral("kickstart"), target},
                                     {QStringLiteral("bootstrap"), QStringLiteral("gui/501"), plist},
                                     {QStringLiteral("list"), QStringLiteral("com.astrelo.app")},
                                     {QStringLiteral("kickstart"), target},
                                     {QStringLiteral("bootstrap"), QStringLiteral("gui/501"), plist},
                                     {QStringLiteral("list"), QStringLiteral("com.astrelo.app")},
                                     {QStringLiteral("kickstart"), target},
                                     {QStringLiteral("list"), QStringLiteral("com.astrelo.app")},
                                     {QStringLiteral("list"), QStringLiteral("com.astrelo.app")},
                                     {QStringLiteral("print"), target}}));
        // Every launchctl call in the start, not just bootout, gets the 30-second timeout.
        for (const auto& call : f.runner().calls())
            QCOMPARE(call.timeout, 30.0);
        // Two 500 ms gaps between the three attempts, then one 250 ms pause before the wait check
        // that succeeds.
        QCOMPARE(f.env.pauses, (QList<std::chrono::milliseconds>{500ms, 500ms, 250ms}));
        // The logged port is the PORT value from the plist, 9123.
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Service bootstrapped on port 9123")});
        QVERIFY(c.isRunning());
        QCOMPARE(c.lastError(), QString());
    }

    void startOfAnAgentAlreadyLoaded() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // The loaded check finds the agent with a process, so no kickstart and no further attempt
        // follows the first bootstrap.
        f.listedFor(1000);

        QCoro::waitFor(p.control.startService());

        // After the bootstrap come the loaded check, one wait check, the refresh's "list" and its
        // "print".
        QCOMPARE(f.commandKinds(),
                 (QStringList{QStringLiteral("enable"), QStringLiteral("bootstrap"), QStringLiteral("list"),
                              QStringLiteral("list"), QStringLiteral("list"), QStringLiteral("print")}));
        QCOMPARE(f.env.pauses, QList<std::chrono::milliseconds>{250ms});
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Service bootstrapped on port 8080")});
        QVERIFY(c.isRunning());
    }

    // With no agent plist, a port change writes nothing, logs nothing and runs no launchctl
    // command.
    void changePortWithoutAnAgent() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        f.forget();
        QCoro::waitFor(p.control.changePort(9001));
        QVERIFY(!QFileInfo::exists(f.plistPath()));
        QVERIFY(f.log.lines.isEmpty());
        QVERIFY(f.runner().calls().isEmpty());
    }

    void changePortRewritesOnlyThePort_data() {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QVariantMap>("environmentAfter");
        // A plist without EnvironmentVariables. Its other keys, of several types, must come
        // through the rewrite unchanged.
        const QVariantMap base{
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("ProgramArguments"), QVariantList{QStringLiteral("/opt/astrelo")}},
            {QStringLiteral("RunAtLoad"), false},
            {QStringLiteral("ThrottleInterval"), qint64(10)}};
        QVariantMap full = base;
        full[QStringLiteral("EnvironmentVariables")] =
            QVariantMap{{QStringLiteral("PORT"), QStringLiteral("8080")},
                        {QStringLiteral("DATA_DIR"), QStringLiteral("/data")},
                        {QStringLiteral("COUNT"), qint64(5)},
                        {QStringLiteral("FLAG"), true}};
        // Only PORT changes, and the new value is written as a string. The other keys keep their
        // values and types, an integer and a boolean included.
        const QVariantMap fullAfter{{QStringLiteral("PORT"), QStringLiteral("9001")},
                                    {QStringLiteral("DATA_DIR"), QStringLiteral("/data")},
                                    {QStringLiteral("COUNT"), qint64(5)},
                                    {QStringLiteral("FLAG"), true}};
        const QVariantMap portOnly{{QStringLiteral("PORT"), QStringLiteral("9001")}};
        QVariantMap notADictionary = base;
        // An EnvironmentVariables that is not a dictionary is replaced by one holding only PORT.
        notADictionary[QStringLiteral("EnvironmentVariables")] = QStringLiteral("PORT=8080");
        QTest::newRow("every other key and type kept") << full << false << fullAfter;
        QTest::newRow("binary in, XML out") << full << true << fullAfter;
        QTest::newRow("no environment") << base << false << portOnly;
        QTest::newRow("environment not a dictionary") << notADictionary << false << portOnly;
    }
    void changePortRewritesOnlyThePort() {
        QFETCH(QVariantMap, before);
        QFETCH(bool, binary);
        QFETCH(QVariantMap, environmentAfter);
        OperationsFixture f;
        f.writePlist(before);
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        // The binary form is written after make(), so the port change reads a binary file.
        if (binary)
            OperationsFixture::writeFile(f.plistPath(), binaryPlist(before));
        f.forget();
        QVERIFY(!c.isRunning());

        QCoro::waitFor(p.control.changePort(9001));

        // The rewrite is always saved as XML, even when the file was binary.
        QVERIFY(readBytes(f.plistPath()).startsWith("<?xml"));
        QVariantMap expected = before;
        expected[QStringLiteral("EnvironmentVariables")] = environmentAfter;
        // The whole dictionary must match: only EnvironmentVariables differs from what was read.
        QCOMPARE(f.readPlist().value_or(QVariantMap()), expected);
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("info: Port changed to 9001")});
        // The address follows the new port at once because no server is running on the old one.
        QCOMPARE(c.serverURLString(), QStringLiteral("http://localhost:9001"));
        // One "list" finds nothing running, so no stop or start is run.
        QCOMPARE(f.commandKinds(), QStringList{QStringLiteral("list")});
    }

    // A job that launchd holds without a process keeps the port it was loaded with: the change
    // has launchd drop it without starting it, and the next start loads the new port.
    void changePortOfAJobHeldWithoutAProcess() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        QVERIFY(!c.isRunning());
        // The job stays listed without a process (exit status 256) until a bootout has been
        // issued, and is missing after that.
        f.answer(QStringLiteral("list"), [&f](int) {
            return f.runner().count(QStringLiteral("bootout")) > 0
                       ? OperationsFixture::notListed()
                       : OperationsFixture::listedWithoutProcess(256);
        });

        QCoro::waitFor(p.control.changePort(9002));

        // The status check, the bootout, one stop check that misses the job, and the closing
        // refresh. No enable or bootstrap follows, so the job is not started.
        QCOMPARE(f.commandKinds(), (QStringList{QStringLiteral("list"), QStringLiteral("bootout"),
                                                QStringLiteral("list"), QStringLiteral("list")}));
        QCOMPARE(f.log.lines, (QStringList{QStringLiteral("info: Port changed to 9002"),
                                           QStringLiteral("info: Service stopped via bootout")}));
        QVERIFY(!c.isRunning());
        // The exit status of the dropped job is not reported as an error.
        QCOMPARE(c.lastError(), QString());
        QCOMPARE(p.plist.readAgentPort(), 9002);
    }

    // Both rewrites of single keys replace the file whole: a write cut short keeps the old agent.
    void rewritesCutShortKeepTheOldFile() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"), QStringLiteral("8081")));
        const QByteArray before = readBytes(f.plistPath());
        ServiceParts& p = f.make();
        f.forget();
        {
            // The limit holds only inside these braces, so both rewrites run under it and the
            // reads below do not.
            FileSizeLimit limit(64);
            QCoro::waitFor(p.control.changePort(9001));
            QCoro::waitFor(p.setup.setStartAtLogin(false));
        }
        // The file is byte-for-byte the one written before, with the 8081 port.
        QCOMPARE(readBytes(f.plistPath()), before);
        QCOMPARE(p.plist.readAgentPort(), 8081);
    }

    void changePortLeavesAnOddFileAlone_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Three files changePort cannot use: an array root, text that is no property list, and an
        // empty file.
        QTest::newRow("root is an array")
            << PropertyList::toXml(QVariantList{QStringLiteral("PORT")}).value();
        QTest::newRow("not a property list") << QByteArray("PORT=8080\n");
        QTest::newRow("empty") << QByteArray();
    }
    void changePortLeavesAnOddFileAlone() {
        QFETCH(QByteArray, bytes);
        OperationsFixture f;
        OperationsFixture::writeFile(f.plistPath(), bytes);
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // Counted as installed because the file exists, even though it cannot be read as an agent.
        QVERIFY(c.isPlistInstalled());
        // Marked running so that a restart would be attempted if the rewrite had gone ahead.
        c.setIsRunning(true);

        QCoro::waitFor(p.control.changePort(9001));

        // Nothing changes, and the user is told that the port did not change.
        QCOMPARE(readBytes(f.plistPath()), bytes);
        QVERIFY2(c.lastError().contains(f.plistPath()), qPrintable(c.lastError()));
        // The failure is logged with the same text as lastError, which names the plist path.
        QCOMPARE(f.log.lines, QStringList{QStringLiteral("error: Port change to 9001 failed: ") + c.lastError()});
        // No launchctl command runs, so the running server is left alone.
        QVERIFY(f.runner().calls().isEmpty());
        // The address keeps the old port, 8080.
        QCOMPARE(c.serverURLString(), QStringLiteral("http://localhost:8080"));
    }

    void changePortRestartsARunningServer() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        c.setIsRunning(true);
        // A bootstrap with status 0 needs no loaded check and no kickstart here, so the start goes
        // straight to waiting.
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        // The stop's check and refresh no longer find it; the start's wait and refresh do.
        f.answer(QStringLiteral("list"),
                 [](int n) { return n >= 3 ? OperationsFixture::listed() : OperationsFixture::notListed(); });
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);

        QCoro::waitFor(p.control.changePort(9002));

        QCOMPARE(f.commandKinds(),
                 (QStringList{QStringLiteral("bootout"), QStringLiteral("list"), QStringLiteral("list"),
                              QStringLiteral("enable"), QStringLiteral("bootstrap"), QStringLiteral("list"),
                              QStringLiteral("list"), QStringLiteral("print")}));
        QCOMPARE(f.log.lines, (QStringList{QStringLiteral("info: Port changed to 9002"),
                                           QStringLiteral("info: Service stopped via bootout"),
                                           QStringLiteral("info: Service bootstrapped on port 9002")}));
        // The stop and the start each raise and then lower isWorking.
        QCOMPARE(working.values, (QList<bool>{true, false, true, false}));
        QVERIFY(c.isRunning());
    }

    // Loaded is not running: a job without a process is kickstarted, and isRunning waits for one.
    void aLoadedAgentWithoutAProcessIsKickstarted_data() {
        QTest::addColumn<int>("bootstrapStatus");
        QTest::addColumn<QStringList>("kinds"); // the commands of the load phase
        QTest::newRow("still loaded, its server exited")
            << 5
            << QStringList{QStringLiteral("enable"), QStringLiteral("bootstrap"), QStringLiteral("list"),
                           QStringLiteral("kickstart")};
        // With status 5, a "list" checks whether the job is loaded and finds it. With status 0 the
        // job has just been loaded, and the kickstart follows the bootstrap directly, since
        // RunAtLoad is false.
        QTest::newRow("bootstrapped without start at load")
            << 0
            << QStringList{QStringLiteral("enable"), QStringLiteral("bootstrap"),
                           QStringLiteral("kickstart")};
    }
    void aLoadedAgentWithoutAProcessIsKickstarted() {
        QFETCH(int, bootstrapStatus);
        QFETCH(QStringList, kinds);
        OperationsFixture f;
        QVariantMap plist = OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"));
        plist[QStringLiteral("RunAtLoad")] = false;
        f.writePlist(plist);
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // The job is listed without a process until a kickstart has run, and is running after
        // that.
        f.answer(QStringLiteral("list"), [&f](int) {
            return f.runner().count(QStringLiteral("kickstart")) > 0
                       ? OperationsFixture::listed()
                       : OperationsFixture::listedWithoutProcess();
        });
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), bootstrapStatus});
        f.runner().setDefault(QStringLiteral("kickstart"), {QString(), 0});
        FieldHistory<bool> running(&c, &ServiceState::isRunningChanged, &ServiceState::isRunning);

        QCoro::waitFor(p.control.startService());

        QCOMPARE(f.commandKinds().mid(0, kinds.size()), kinds);
        // The last command of the load phase is the kickstart of the service target.
        QCOMPARE(f.runner().calls().at(kinds.size() - 1).arguments,
                 (QStringList{QStringLiteral("kickstart"), target}));
        // Only the wait check after the kickstart and the refresh assign isRunning, and both give
        // true. The earlier listings without a process do not publish false.
        QCOMPARE(running.values, (QList<bool>{true, true}));
        QCOMPARE(c.lastError(), QString());
    }

    // The error log is the agent's to name: one that is no regular file (a FIFO nobody writes)
    // must neither hold up the companion nor keep the start from saying that the server exited.
    void aStartWithNoProcessReadsNoFifo() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"), QStringLiteral("9123")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        QVERIFY(QDir().mkpath(p.plist.agentLogDir()));
        const QString fifo = p.plist.agentLogDir() + QStringLiteral("/stderr.log");
        // A FIFO in the error log's place that no process writes to.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        // The job is always loaded without a process and with exit status 256, so the start ends
        // in the exited-with-status-1 text.
        f.answer(QStringLiteral("list"), [](int) { return OperationsFixture::listedWithoutProcess(256); });

        QCoro::waitFor(p.control.startService());

        QVERIFY(!c.isRunning());
        // Only the start of the text is checked, because the FIFO yields no log line to quote.
        QVERIFY2(c.lastError().startsWith(QStringLiteral("The server exited with status 1")),
                 qPrintable(c.lastError()));
        QVERIFY(!c.isWorking());
    }

    // A start whose server exits at once (its port taken) ends not running, with the server's own
    // words in lastError and the error line.
    void aStartWithNoProcessSaysWhy_data() {
        // Status 0 means the job was loaded by this start, and status 5 means it was already
        // loaded. The outcome must be the same either way.
        QTest::addColumn<int>("bootstrapStatus"); // 0: loaded now; 5: loaded from before
        QTest::newRow("fresh bootstrap") << 0;
        QTest::newRow("already loaded") << 5;
    }
    void aStartWithNoProcessSaysWhy() {
        QFETCH(int, bootstrapStatus);
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"), QStringLiteral("9123")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        // The line the server would have left in its error log, quoted in lastError after the
        // status.
        OperationsFixture::writeFile(p.plist.agentLogDir() + QStringLiteral("/stderr.log"),
                                     "astrelo: Port 9123 is already in use. Stop the program using it or "
                                     "set PORT to another port.\n");
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), bootstrapStatus});
        f.runner().setDefault(QStringLiteral("kickstart"), {QString(), 0});
        f.answer(QStringLiteral("list"), [](int) { return OperationsFixture::listedWithoutProcess(256); });

        QCoro::waitFor(p.control.startService());

        const QString why =
            QStringLiteral("The server exited with status 1: astrelo: Port 9123 is already in "
                           "use. Stop the program using it or set PORT to another port.");
        QVERIFY(!c.isRunning());
        QCOMPARE(c.lastError(), why);
        // The bootstrap is logged as a success before the wait finds no process and logs the
        // failure with code 1.
        QCOMPARE(f.log.lines,
                 (QStringList{QStringLiteral("info: Service bootstrapped on port 9123"),
                              QStringLiteral("error: Service failed to start (code 1): ") + why}));
        // All 40 wait checks run, each after a 250 ms pause, because no check ever finds a
        // process.
        QCOMPARE(f.pauses(250ms), 40);
        QVERIFY(!c.isWorking());
    }

    // bootout returns before the process has gone, and launchd kills it only at 20 s: the start of a
    // port change waits for it, and does not start at all while it stays.
    // The old server outlasts every stop check: the error stays through the next status refresh,
    // which finds the old job still running, and the address and the loaded port stay the old one.
    void aSlowStopPortChangeKeepsShowingTheOldPort() {
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo"), QStringLiteral("8081")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        // The agent stays listed for every check, so the old server never goes away.
        f.listedFor(100000);
        // launchctl print of the loaded job, whose environment holds PORT 8081. The refresh reads
        // the loaded port from it.
        f.runner().setDefault(QStringLiteral("print"),
                              {QStringLiteral("gui/501/com.astrelo.app = {\n\tstate = running\n\tprogram = "
                                              "/opt/astrelo\n\tenvironment = {\n\t\tPORT => 8081\n\t}\n"
                                              "\truns = 1\n\tpid = 4242\n}\n"),
                               0});
        QCoro::waitFor(p.control.refreshStatus());
        QCOMPARE(c.loadedPort(), std::optional<qint64>(8081));

        QCoro::waitFor(p.control.changePort(9002));
        const QString error = c.lastError();
        // 22 seconds is 88 pauses of 250 ms: 60 during the stop and 28 more while waiting.
        QVERIFY(error.startsWith(QStringLiteral("The server did not stop within 22 seconds")));
        // A later status check keeps the stop failure, because the old job is still found running.
        QCoro::waitFor(p.control.checkStatus());

        QVERIFY(c.isRunning());
        QCOMPARE(c.lastError(), error);
        QCOMPARE(c.loadedPort(), std::optional<qint64>(8081));
        // The plist already holds the new port, while loadedPort and the address keep reporting
        // what the running job was loaded with.
        QCOMPARE(p.plist.readAgentPort(), 9002);
        QCOMPARE(c.serverURLString(), QStringLiteral("http://localhost:8081"));
    }

    void aPortChangeWaitsForTheOldProcess_data() {
        QTest::addColumn<int>("listedChecks");
        QTest::addColumn<bool>("starts");
        QTest::newRow("gone after launchd's kill: the 82nd list misses it") << 81 << true;
        QTest::newRow("never gone") << 1000 << false;
    }
    void aPortChangeWaitsForTheOldProcess() {
        QFETCH(int, listedChecks);
        QFETCH(bool, starts);
        OperationsFixture f;
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/opt/astrelo")));
        ServiceParts& p = f.make();
        ServiceState& c = p.state;
        f.forget();
        c.setIsRunning(true);
        f.runner().setDefault(QStringLiteral("bootstrap"), {QString(), 0});
        // From the first bootstrap on, the agent is always listed. Before that, calls 1 to 60 are
        // the stop's checks and call 61 is its refresh, which still finds the job. Calls 62 to 81
        // still find it, and call 82 misses it.
        f.answer(QStringLiteral("list"), [&f, listedChecks](int n) {
            if (f.runner().count(QStringLiteral("bootstrap")) > 0)
                return OperationsFixture::listed();
            return n <= listedChecks ? OperationsFixture::listed() : OperationsFixture::notListed();
        });

        QCoro::waitFor(p.control.changePort(9002));

        // The start runs only once the old job has gone. If it never goes, there is no bootstrap
        // at all.
        QCOMPARE(f.runner().count(QStringLiteral("bootstrap")), starts ? 1 : 0);
        if (starts) {
            // bootout, the stop's 60 checks and refresh (which prints the job still there), 21 more
            // checks, a refresh, then the start.
            QCOMPARE(f.commandKinds().indexOf(QStringLiteral("enable")), 1 + 60 + 2 + 21 + 1);
            QVERIFY(c.isRunning());
            QCOMPARE(c.lastError(), QString());
            QCOMPARE(f.log.lines.last(), QStringLiteral("info: Service bootstrapped on port 9002"));
        } else {
            // The stop's 60 checks and refresh, then 28 more checks and a final refresh: 90 in
            // all, with a pause before each of the 88 checks after the first 60 pauses' start.
            QCOMPARE(f.runner().count(QStringLiteral("list")), 60 + 1 + 28 + 1);
            QCOMPARE(f.pauses(250ms), 88);
            const QString why = QStringLiteral("The server did not stop within 22 seconds, so it was not "
                                               "started again. Use Start Service once it has stopped.");
            QCOMPARE(c.lastError(), why);
            // The log line carries the same text as lastError.
            QCOMPARE(f.log.lines.last(), QStringLiteral("error: Service did not stop: ") + why);
            QVERIFY(!c.isWorking());
        }
        // The plist keeps the new port even when the server was not started again.
        QCOMPARE(p.plist.readAgentPort(), 9002);
    }
};

QTEST_GUILESS_MAIN(ServiceOperationsTest)
#include "tst_ServiceOperations.moc"
