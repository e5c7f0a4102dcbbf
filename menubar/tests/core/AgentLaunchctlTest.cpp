// The agent's launchctl commands: their argument lists, what a "list" answer says, and the runs
// through the process runner, with a scripted launchctl.
#include "CoreFixture.h"
#include "service/AgentCommands.h"
#include "service/AgentLaunchctl.h"
#include "service/AgentListing.h"

#include <QCoroTask>
#include <QTest>

// Tests AgentLaunchctl and its helpers without a ServiceController. AgentCommands gives the
// argument lists and AgentListing parses a "list" answer. The runs go through a
// ScriptedProcessRunner, or through a SystemProcessRunner aimed at a FakeLaunchctl.
class AgentLaunchctlTest : public QObject {
    Q_OBJECT

private slots:
    // The user-id callback is read when commands() is called, not when AgentLaunchctl is built:
    // uid changes to 502 after construction and the commands carry 502.
    void commandsForTheUserAskedNow() {
        std::uint32_t uid = 501;
        const AgentLaunchctl launchctl(std::make_shared<ScriptedProcessRunner>(), QStringLiteral("/bin/launchctl"),
                                       [&] { return uid; });
        uid = 502;
        const AgentCommands commands = launchctl.commands();
        QCOMPARE(commands.uid(), 502u);
        QCOMPARE(commands.domainTarget(), QStringLiteral("gui/502"));
        QCOMPARE(commands.serviceTarget(), QStringLiteral("gui/502/com.astrelo.app"));
        // Without a user id of the environment's, the process's own.
        const AgentLaunchctl own(std::make_shared<ScriptedProcessRunner>(), QStringLiteral("/bin/launchctl"));
        // Without a callback, the commands use the calling process's getuid().
        QCOMPARE(own.commands().uid(), std::uint32_t(::getuid()));
    }

    // list() is static and names the bare label. Every other command targets gui/<uid>/label,
    // except two. bootstrap takes the gui/<uid> domain and the plist path. restart is kickstart
    // with -k.
    void argumentLists_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        const AgentCommands c(501);
        const QString target = QStringLiteral("gui/501/com.astrelo.app");
        QTest::newRow("list: a bare label") << AgentCommands::list()
                                            << QStringList{"list", "com.astrelo.app"};
        QTest::newRow("print") << c.print() << QStringList{"print", target};
        QTest::newRow("bootstrap into the domain")
            << c.bootstrap(QStringLiteral("/h/agent.plist"))
            << QStringList{"bootstrap", "gui/501", "/h/agent.plist"};
        QTest::newRow("bootout") << c.bootout() << QStringList{"bootout", target};
        QTest::newRow("enable") << c.enable() << QStringList{"enable", target};
        QTest::newRow("kickstart") << c.kickstart() << QStringList{"kickstart", target};
        QTest::newRow("restart: kickstart -k") << c.restart() << QStringList{"kickstart", "-k", target};
    }
    void argumentLists() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        QCOMPARE(arguments, expected);
    }

    // A listing is loaded only for status 0 and running only when the output has the exact key
    // "PID". It keeps LastExitStatus as a signed number when the key is present, and none
    // otherwise.
    void listing_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QVariant>("lastExit"); // invalid: none
        QTest::newRow("listed with a process")
            << 0 << QStringLiteral("{\n\t\"PID\" = 709;\n\t\"LastExitStatus\" = 0;\n};\n") << true << true
            << QVariant(qint64(0));
        QTest::newRow("listed, no process")
            << 0 << QStringLiteral("{\n\t\"LastExitStatus\" = 256;\n};\n") << true << false << QVariant(qint64(256));
        QTest::newRow("pid in lower case is no process")
            << 0 << QStringLiteral("\"pid\" = 1;") << true << false << QVariant();
        QTest::newRow("negative exit status") << 0 << QStringLiteral("\"LastExitStatus\" = -9;") << true << false
                                              << QVariant(qint64(-9));
        // A nonzero status wins over any text in the output: a stray "PID" does not make the agent
        // loaded or running.
        QTest::newRow("not listed") << 113 << QStringLiteral("\"PID\"") << false << false << QVariant();
    }
    void listing() {
        QFETCH(int, status);
        QFETCH(QString, output);
        QFETCH(bool, loaded);
        QFETCH(bool, running);
        QFETCH(QVariant, lastExit);
        // from takes the output first and the status second.
        const AgentListing listing = AgentListing::from({output, status});
        QCOMPARE(listing.loaded, loaded);
        QCOMPARE(listing.running, running);
        QCOMPARE(listing.lastExitStatus,
                 lastExit.isValid() ? std::optional<qint64>(lastExit.toLongLong()) : std::nullopt);
    }

    // The same table as the controller's status test, here run against AgentLaunchctl, with an
    // AgentPlist read from the test home.
    void status_data() {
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
        QTest::newRow("loaded, no process, no plist") << 0 << withoutPid << QVariant() << true << true;
        QTest::newRow("loaded, no process, no start at load")
            << 0 << withoutPid << QVariant(false) << true << false;
        QTest::newRow("pid in lower case is no process")
            << 0 << QByteArray("\"pid\" = 1;") << QVariant(false) << true << false;
        QTest::newRow("unknown service") << 113 << QByteArray() << QVariant(true) << false << false;
        QTest::newRow("failed list with a PID text") << 1 << withPid << QVariant(true) << false << false;
    }
    void status() {
        QFETCH(int, status);
        QFETCH(QByteArray, output);
        QFETCH(QVariant, runAtLoad);
        QFETCH(bool, loaded);
        QFETCH(bool, active);
        TestEnvironment env;
        FakeLaunchctl fake(env.dir.path() + QStringLiteral("/bin"));
        fake.answer(QStringLiteral("list"), status, output,
                    status == 0 ? QByteArray() : QByteArray("Could not find service"));
        if (runAtLoad.isValid())
            writeAgentPlistIn(env.home, {{QStringLiteral("RunAtLoad"), runAtLoad}});
        // No start-up runs here, so the fake's record holds only the two queries' calls, with
        // nothing to clear first.
        const AgentLaunchctl launchctl(std::make_shared<SystemProcessRunner>(), fake.path());

        QCOMPARE(QCoro::waitFor(launchctl.queryAgentStatus(AgentPlist(env.home))), (AgentStatus{loaded, active}));
        QCOMPARE(QCoro::waitFor(launchctl.isAgentLoaded()), loaded);
        const QStringList list{QStringLiteral("list"), QStringLiteral("com.astrelo.app")};
        QCOMPARE(fake.calls(), (QList<QStringList>{list, list}));
    }

    void missingLaunchctlCountsAsNotLoaded() {
        TestEnvironment env;
        const AgentLaunchctl launchctl(std::make_shared<SystemProcessRunner>(),
                                       env.dir.path() + QStringLiteral("/no/launchctl"));
        // -1 stands for a program that could not start; both queries turn it into not loaded.
        QCOMPARE(QCoro::waitFor(launchctl.runLaunchctl({QStringLiteral("list")})), -1);
        QCOMPARE(QCoro::waitFor(launchctl.isAgentLoaded()), false);
        QCOMPARE(QCoro::waitFor(launchctl.queryAgentStatus(AgentPlist(env.home))), (AgentStatus{false, false}));
    }

    void launchctlRunsWithTheCommandTimeout() {
        auto runner = std::make_shared<ScriptedProcessRunner>();
        // The scripted runner records the call instead of starting a process, so program and
        // timeout can be read back.
        const AgentLaunchctl launchctl(runner, QStringLiteral("/bin/launchctl"));
        QCoro::waitFor(
            launchctl.runLaunchctl({QStringLiteral("enable"), QStringLiteral("gui/501/com.astrelo.app")}));
        QCOMPARE(runner->calls().size(), 1);
        QCOMPARE(runner->calls().first().program, QStringLiteral("/bin/launchctl"));
        QCOMPARE(runner->calls().first().timeout, 30.0);
    }

    // A run keeps what it needs: the object that started it may go while launchctl runs.
    void aRunOutlivesItsLaunchctl() {
        TestEnvironment env;
        FakeLaunchctl fake(env.dir.path() + QStringLiteral("/bin"));
        fake.answer(QStringLiteral("list"), 0, "{\n\t\"PID\" = 709;\n};\n");
        auto launchctl = std::make_unique<AgentLaunchctl>(std::make_shared<SystemProcessRunner>(), fake.path());
        // The task is made but not yet awaited; reset() then destroys the AgentLaunchctl before
        // the run completes.
        QCoro::Task<AgentListing> listing = launchctl->list();
        launchctl.reset();
        // running is true only if the fake's answer with a PID was read after its owner was gone.
        QVERIFY(QCoro::waitFor(std::move(listing)).running);
    }
};

QTEST_GUILESS_MAIN(AgentLaunchctlTest)
#include "AgentLaunchctlTest.moc"
