/*
 * Checks ServiceController's agent-facing members: the readers of the agent property list with
 * their fallbacks, the paths and launchd targets built from the home folder and the user id, and
 * the status queries that run launchctl. Each test builds a TestEnvironment, writes the agent file
 * or leaves it out, and constructs a ServiceController from env.make(). The controller reads the
 * file anew on each call, so a file written after construction is seen. The status tests use a
 * SystemProcessRunner and a scripted launchctl on disk. They wait for the controller's own
 * start-up calls, clear them, and only then count the calls the queries make.
 */
#include "CoreFixture.h"

#include <QCoroTask>
#include <QTest>

class AgentAccessTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a file's bytes with the port, data folder and start-at-load value the readers
    // must give. 8080, no data folder and true are what a missing or unreadable value falls back
    // to. A port counts only as text that parses whole as a signed 64-bit number: "+8081" and "-5"
    // pass. A leading space, a trailing letter, a bare sign, an empty text and one past the qint64
    // maximum fall back. So does a PORT stored as an integer.
    void readersFallBack_data() {
        QTest::addColumn<QByteArray>("file"); // empty: no file at all
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QVariant>("dataDir"); // invalid: nothing
        QTest::addColumn<bool>("runAtLoad");
        // Turns a property-list value into its XML bytes; the dereference expects toXml to succeed
        // for these plain values.
        const auto xml = [](const QVariant& plist) {
            return *PropertyList::toXml(plist);
        };
        // An agent file whose environment holds only PORT, with the given value of whatever type.
        const auto port = [&](const QVariant& value) {
            return xml(withEnvironment({{QStringLiteral("PORT"), value}}));
        };
        const QVariant none;
        QTest::newRow("no file") << QByteArray() << qint64(8080) << none << true;
        QTest::newRow("not a property list") << QByteArray("PORT=9000") << qint64(8080) << none << true;
        QTest::newRow("root is an array") << xml(QVariantList{1}) << qint64(8080) << none << true;
        QTest::newRow("port 8081") << port(QStringLiteral("8081")) << qint64(8081) << none << true;
        QTest::newRow("port +8081") << port(QStringLiteral("+8081")) << qint64(8081) << none << true;
        QTest::newRow("port with a space") << port(QStringLiteral(" 8081")) << qint64(8080) << none << true;
        QTest::newRow("port 80a") << port(QStringLiteral("80a")) << qint64(8080) << none << true;
        // The reader keeps any number that parses, so a negative port comes back as it is.
        QTest::newRow("port -5, no range check") << port(QStringLiteral("-5")) << qint64(-5) << none << true;
        QTest::newRow("port empty") << port(QString()) << qint64(8080) << none << true;
        QTest::newRow("port sign alone") << port(QStringLiteral("-")) << qint64(8080) << none << true;
        QTest::newRow("port overflow")
            << port(QStringLiteral("9223372036854775808")) << qint64(8080) << none << true;
        // The lowest qint64 parses while one past the highest falls back, so the sign is read as
        // part of the number's own range.
        QTest::newRow("port lowest") << port(QStringLiteral("-9223372036854775808"))
                                     << std::numeric_limits<qint64>::min() << none << true;
        QTest::newRow("port as integer") << port(qint64(8081)) << qint64(8080) << none << true;
        QTest::newRow("environment not a dictionary")
            << xml(QVariantMap{{QStringLiteral("EnvironmentVariables"), QStringLiteral("PORT=1")}})
            << qint64(8080) << none << true;
        // An empty DATA_DIR text is a value, not a missing one, so dataDir() gives the empty text
        // instead of the default folder.
        QTest::newRow("empty data folder is kept")
            << xml(withEnvironment({{QStringLiteral("DATA_DIR"), QString()}})) << qint64(8080)
            << QVariant(QString()) << true;
        // A non-text entry elsewhere in the environment does not stop PORT and DATA_DIR being
        // read.
        QTest::newRow("mixed environment still read")
            << xml(withEnvironment({{QStringLiteral("DATA_DIR"), QStringLiteral("/d")},
                                    {QStringLiteral("PORT"), QStringLiteral("9000")},
                                    {QStringLiteral("X"), qint64(1)}}))
            << qint64(9000) << QVariant(QStringLiteral("/d")) << true;
        QTest::newRow("RunAtLoad false")
            << xml(QVariantMap{{QStringLiteral("RunAtLoad"), false}}) << qint64(8080) << none << false;
        // RunAtLoad counts only as a property-list boolean; the text "false" is ignored and
        // start-at-load stays true.
        QTest::newRow("RunAtLoad as text false")
            << xml(QVariantMap{{QStringLiteral("RunAtLoad"), QStringLiteral("false")}}) << qint64(8080)
            << none << true;
    }
    void readersFallBack() {
        QFETCH(QByteArray, file);
        QFETCH(qint64, port);
        QFETCH(QVariant, dataDir);
        QFETCH(bool, runAtLoad);
        TestEnvironment env;
        // Only the null array of the "no file" row means no file. The other rows, even an empty
        // port text, have bytes to write, so isNull and not isEmpty tells them apart.
        if (!file.isNull())
            writeBytes(agentPlistPathIn(env.home), file);
        ServiceController controller(env.make());
        QCOMPARE(controller.readAgentPort(), port);
        const auto readDataDir = controller.readAgentDataDir();
        QCOMPARE(readDataDir.has_value(), dataDir.isValid());
        if (dataDir.isValid())
            QCOMPARE(*readDataDir, dataDir.toString());
        // dataDir() is the file's DATA_DIR when there is one, else defaultDataDir().
        QCOMPARE(controller.dataDir(), dataDir.isValid() ? dataDir.toString() : controller.defaultDataDir());
        // The blocking reader and the coroutine reader must agree row for row.
        QCOMPARE(controller.readRunAtLoadNow(), runAtLoad);
        QCOMPARE(QCoro::waitFor(controller.readRunAtLoad()), runAtLoad);
    }

    // Every read sees the file as it is now.
    void readsTheFileAnewEachTime() {
        TestEnvironment env;
        ServiceController controller(env.make());
        // No file yet, so this gives the fallback port.
        QCOMPARE(controller.readAgentPort(), qint64(8080));
        writeAgentPlistIn(env.home, withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9100")}}));
        QCOMPARE(controller.readAgentPort(), qint64(9100));
    }

    void pathsAndTargets() {
        TestEnvironment env;
        // uid is captured by reference, so changing it after construction shows whether the
        // controller asks for the user id at each call.
        std::uint32_t uid = 501;
        CompanionEnvironment e = env.make();
        e.userId = [&] {
            return uid;
        };
        ServiceController controller(std::move(e));
        QCOMPARE(controller.agentPlistPath(), agentPlistPathIn(env.home));
        QCOMPARE(controller.agentLogDir(), env.home + QStringLiteral("/Library/Logs/Astrelo"));
        QCOMPARE(controller.defaultDataDir(),
                 env.home + QStringLiteral("/Library/Application Support/Astrelo"));
        QCOMPARE(controller.launchAgentsDir(), env.home + QStringLiteral("/Library/LaunchAgents"));
        // Set after construction: the targets must use 502, not the 501 in effect when the
        // controller was built.
        uid = 502;
        QCOMPARE(controller.serviceTarget(controller.currentUserId()),
                 QStringLiteral("gui/502/com.astrelo.app"));
        QCOMPARE(controller.domainTarget(controller.currentUserId()), QStringLiteral("gui/502"));
    }

    // A "list" status and output, with the plist's RunAtLoad, give loaded and active. Loaded needs
    // status 0. Active needs the exact key "PID" in the output, or else RunAtLoad true or no plist
    // at all. A nonzero status means neither, even when the output carries a PID.
    void queryAgentStatus_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QVariant>("runAtLoad"); // invalid: no plist
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("active");
        const QByteArray withPid = "{\n\t\"Label\" = \"com.astrelo.app\";\n\t\"PID\" = 709;\n};\n";
        const QByteArray withoutPid =
            "{\n\t\"Label\" = \"com.astrelo.app\";\n\t\"LastExitStatus\" = 0;\n};\n";
        QTest::newRow("running") << 0 << withPid << QVariant(false) << true << true;
        QTest::newRow("loaded, no process, start at load")
            << 0 << withoutPid << QVariant(true) << true << true;
        // With no plist, start-at-load falls back to true, so a loaded agent without a process
        // still counts as active.
        QTest::newRow("loaded, no process, no plist") << 0 << withoutPid << QVariant() << true << true;
        QTest::newRow("loaded, no process, no start at load")
            << 0 << withoutPid << QVariant(false) << true << false;
        QTest::newRow("pid in lower case is no process")
            << 0 << QByteArray("\"pid\" = 1;") << QVariant(false) << true << false;
        QTest::newRow("unknown service") << 113 << QByteArray() << QVariant(true) << false << false;
        QTest::newRow("failed list with a PID text") << 1 << withPid << QVariant(true) << false << false;
    }
    void queryAgentStatus() {
        QFETCH(int, status);
        QFETCH(QByteArray, output);
        QFETCH(QVariant, runAtLoad);
        QFETCH(bool, loaded);
        QFETCH(bool, active);
        TestEnvironment env;
        FakeLaunchctl launchctl(env.dir.path() + QStringLiteral("/bin"));
        // Each failing status comes with the "Could not find service" text; a status of 0 comes
        // with none.
        launchctl.answer(QStringLiteral("list"), status, output,
                         status == 0 ? QByteArray() : QByteArray("Could not find service"));
        if (runAtLoad.isValid())
            writeAgentPlistIn(env.home, {{QStringLiteral("RunAtLoad"), runAtLoad}});
        CompanionEnvironment e = env.make();
        e.runner = std::make_shared<SystemProcessRunner>();
        e.launchctlPath = launchctl.path();
        // The build recorded is the running one, so that start-up only refreshes: a restart
        // would wait on an agent that never gets a process here.
        env.defaults->setString(ServiceController::serviceBuildKey, QString());
        ServiceController controller(std::move(e));
        // The controller's start-up runs launchctl by itself. Waiting up to 20000 ms for its first
        // call and then clearing the record leaves only the calls of the two queries below.
        QVERIFY(QTest::qWaitFor([&] { return !launchctl.calls().isEmpty(); }, 20000));
        launchctl.clearCalls();

        QCOMPARE(QCoro::waitFor(controller.queryAgentStatus()), (AgentStatus{loaded, active}));
        QCOMPARE(QCoro::waitFor(controller.isAgentLoaded()), loaded);
        const QStringList list{QStringLiteral("list"), QStringLiteral("com.astrelo.app")};
        // Each query runs exactly one "list" with the bare label, not a gui/ target.
        QCOMPARE(launchctl.calls(), (QList<QStringList>{list, list}));
    }

    void missingLaunchctlCountsAsNotLoaded() {
        TestEnvironment env;
        CompanionEnvironment e = env.make();
        e.runner = std::make_shared<SystemProcessRunner>();
        e.launchctlPath = env.dir.path() + QStringLiteral("/no/launchctl");
        ServiceController controller(std::move(e));
        // A launchctl that cannot be started gives -1, which both queries read as not loaded and
        // not active instead of failing.
        QCOMPARE(QCoro::waitFor(controller.runLaunchctl({QStringLiteral("list")})), -1);
        QCOMPARE(QCoro::waitFor(controller.isAgentLoaded()), false);
        QCOMPARE(QCoro::waitFor(controller.queryAgentStatus()), (AgentStatus{false, false}));
    }

    void launchctlRunsWithTheCommandTimeout() {
        TestEnvironment env;
        ServiceController controller(env.make());
        // Drops whatever the constructor ran, so that exactly one recorded call belongs to the
        // command below.
        env.runner->clearCalls();
        QCoro::waitFor(
            controller.runLaunchctl({QStringLiteral("enable"), QStringLiteral("gui/501/com.astrelo.app")}));
        QCOMPARE(env.runner->calls().size(), 1);
        QCOMPARE(env.runner->calls().first().program, QStringLiteral("/bin/launchctl"));
        // The command timeout of 30.0 travels with each run through the runner.
        QCOMPARE(env.runner->calls().first().timeout, 30.0);
    }
};

QTEST_GUILESS_MAIN(AgentAccessTest)
#include "AgentAccessTest.moc"
