// The controller itself: what building it reads, what start() begins, the status poll, and a
// local address that follows the agent's property list as it is edited, removed or replaced.
#include "CoreFixture.h"
#include "platform/LoopStop.h"
#include "service/AgentCommands.h"
#include "service/AgentPlist.h"

#include <QCoroTask>

#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

void writePort(const QString& home, const QString& value) {
    writeAgentPlistIn(home, withEnvironment({{QStringLiteral("PORT"), value}}));
}

// A new file moved over the path, as an atomic save does.
void replaceAtomically(const QString& path, const QByteArray& bytes) {
    const QString temporary = path + QStringLiteral(".new");
    writeBytes(temporary, bytes);
    QVERIFY(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0);
}

void writePortInPlace(const QString& home, const QString& port) {
    QFile file(agentPlistPathIn(home));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(*PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), port}})));
}

// Nothing changes the address while the re-arm that follows a delete finds no file: the time for
// it passes with no change.
bool rearmPassesUnchanged(ServiceController& controller) {
    QSignalSpy address(&controller, &ServiceController::serverURLStringChanged);
    return !address.wait(2 * int(controller.environment().plistRearmDelay.count()));
}

} // namespace

class ControllerTest : public QObject {
    Q_OBJECT

private slots:
    // Built, the controller has read its state and runs nothing; start() begins the start-up
    // reconciliation and the status poll, once.
    void workStartsWithStart() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        auto controller = std::make_unique<ServiceController>(env.make());
        QCOMPARE(controller->isPlistInstalled(), true);
        QCOMPARE(controller->serverURLString(), QStringLiteral("http://localhost:9000"));
        QCoreApplication::processEvents();
        QVERIFY(env.runner->calls().isEmpty());
        QCOMPARE(LoopStop::sleepsInProgress(), 0);
        QVERIFY(!env.defaults->contains(LaunchFacts::serviceBuildKey));

        controller->start();
        controller->start();
        QVERIFY(reconciliationEnded(env));
        QVERIFY(!env.runner->calls().isEmpty());
        QTRY_COMPARE(LoopStop::sleepsInProgress(), 1);
        controller.reset();
        QCOMPARE(LoopStop::sleepsInProgress(), 0);
    }

    void startsWithoutAgentPlist() {
        TestEnvironment env;
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("Could not find service"), 113});
        ServiceController controller(env.make());
        controller.start();
        QVERIFY(reconciliationEnded(env));
        QCOMPARE(controller.isPlistInstalled(), false);
        QCOMPARE(controller.isRunning(), false);
        QCOMPARE(controller.startAtLogin(), true);
        QCOMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
        // Nothing watches a property list that was not there.
        QSignalSpy address(&controller, &ServiceController::serverURLStringChanged);
        writePort(env.home, QStringLiteral("9000"));
        QVERIFY(!address.wait(2 * int(controller.environment().plistRearmDelay.count())));
    }

    void startsWithAgentPlist() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QCOMPARE(controller.isPlistInstalled(), true);
        QCOMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9000"));
        QCOMPARE(env.defaults->stringForKey(ServerAddress::serverURLKey), QStringLiteral("http://localhost:9000"));
    }

    void pollLoopRefreshesUntilDestroyed() {
        TestEnvironment env;
        CompanionEnvironment e = env.make();
        e.statusPollInterval = 20ms;
        auto controller = std::make_unique<ServiceController>(std::move(e));
        controller->start();
        QVERIFY(reconciliationEnded(env));
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("\"PID\" = 709;"), 0});
        QVERIFY(QTest::qWaitFor([&] { return controller->isRunning(); }, 5000));
        env.runner->setDefault(QStringLiteral("list"), {QString(), 113});
        QVERIFY(QTest::qWaitFor([&] { return !controller->isRunning(); }, 5000));

        controller.reset();
        const int listsAtDestruction = env.runner->count(QStringLiteral("list"));
        QVERIFY(!QTest::qWaitFor([&] { return env.runner->count(QStringLiteral("list")) > listsAtDestruction; },
                                 100));
    }

    // The loop's frame ends with the controller, before the event loop turns again: a program
    // that ends its event loop next would otherwise leave the frame suspended for good.
    void destructionEndsThePollLoop() {
        TestEnvironment env;
        auto controller = std::make_unique<ServiceController>(env.make());
        controller->start();
        QVERIFY(reconciliationEnded(env));
        QTRY_COMPARE(LoopStop::sleepsInProgress(), 1);
        controller.reset();
        QCOMPARE(LoopStop::sleepsInProgress(), 0);
    }

    // A local address follows the agent's port through each kind of change to its property list;
    // when the watch is armed is the watcher's own test.
    void plistEditedInPlace() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        writePortInPlace(env.home, QStringLiteral("9100"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9100"));
        QCOMPARE(controller.isPlistInstalled(), true);
        writePortInPlace(env.home, QStringLiteral("9150"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9150"));
    }

    void plistDeleted() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QVERIFY(QFile::remove(agentPlistPathIn(env.home)));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
        QCOMPARE(controller.isPlistInstalled(), true); // the watcher reports nothing else
    }

    void plistReplacedAtomically_data() {
        QTest::addColumn<bool>("hardLinked");
        QTest::newRow("replaced") << false;
        // The file keeps a link under another name, so replacing it at the path removes nothing:
        // the watcher notices that the path names another file now, and follows that one.
        QTest::newRow("replaced while hard-linked") << true;
    }
    void plistReplacedAtomically() {
        QFETCH(bool, hardLinked);
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        if (hardLinked)
            QVERIFY(::link(QFile::encodeName(agentPlistPathIn(env.home)).constData(),
                           QFile::encodeName(env.dir.filePath(QStringLiteral("agent backup.plist"))).constData()) ==
                    0);
        ServiceController controller(env.make());
        replaceAtomically(
            agentPlistPathIn(env.home),
            *PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9200")}})));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9200"));
        // The new file is the one followed now.
        QSignalSpy address(&controller, &ServiceController::serverURLStringChanged);
        QVERIFY(!address.wait(2 * int(controller.environment().plistRearmDelay.count())));
        writePortInPlace(env.home, QStringLiteral("9300"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9300"));
    }

    // A file that comes back while no watcher is armed raises no event; the re-arm reads it.
    void plistWrittenBeforeTheRearm() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        CompanionEnvironment e = env.make();
        e.plistRearmDelay = 500ms; // room to write inside the window
        ServiceController controller(std::move(e));
        QVERIFY(QFile::remove(agentPlistPathIn(env.home)));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
        writePort(env.home, QStringLiteral("9400"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9400"));
        writePortInPlace(env.home, QStringLiteral("9500"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9500"));
    }

    // A property list deleted and created again is followed again, whether it comes back by hand
    // or the companion's own port change writes it, and so is every edit after that.
    void plistComesBackAfterADelete_data() {
        QTest::addColumn<bool>("portChange");
        QTest::newRow("written by hand") << false;
        QTest::newRow("then written by the companion's port change") << true;
    }
    void plistComesBackAfterADelete() {
        QFETCH(bool, portChange);
        TestEnvironment env;
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("Could not find service"), 113});
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QVERIFY(QFile::remove(agentPlistPathIn(env.home)));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
        QVERIFY(rearmPassesUnchanged(controller)); // the file comes back after the re-arm

        writePort(env.home, QStringLiteral("9400"));
        if (portChange) {
            QCoro::waitFor(controller.changePort(9500));
            QCOMPARE(controller.lastError(), QString());
            QCOMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9500"));
        } else {
            QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9400"));
        }
        writePortInPlace(env.home, QStringLiteral("9550"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9550"));
        writePortInPlace(env.home, QStringLiteral("9560"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9560"));
    }

    // The agent's property list as a link to a file kept elsewhere: the address follows the file
    // the link names, through every change of the link or of that file.
    void plistIsALink_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("link re-pointed") << "repoint";
        QTest::newRow("link replaced atomically") << "replace link";
        QTest::newRow("file deleted and created again") << "recreate";
        QTest::newRow("file replaced atomically") << "replace file";
        QTest::newRow("port changed by the companion") << "port change";
    }
    void plistIsALink() {
        QFETCH(QString, change);
        TestEnvironment env;
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("Could not find service"), 113});
        const QString kept = env.dir.filePath(QStringLiteral("kept"));
        const QString first = kept + QStringLiteral("/first.plist");
        const QString second = kept + QStringLiteral("/second.plist");
        const auto plistWithPort = [](const QString& port) {
            return *PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), port}}));
        };
        const auto inPlace = [&](const QString& path, const QString& port) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(plistWithPort(port));
        };
        writeBytes(first, plistWithPort(QStringLiteral("9000")));
        writeBytes(second, plistWithPort(QStringLiteral("9200")));
        const QString link = agentPlistPathIn(env.home);
        QDir().mkpath(QFileInfo(link).absolutePath());
        QVERIFY(QFile::link(first, link));
        ServiceController controller(env.make());
        QCOMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9000"));

        QString followed = first; // the file the link names in the end
        if (change == QLatin1String("repoint")) {
            QVERIFY(QFile::remove(link));
            QVERIFY(QFile::link(second, link));
            followed = second;
        } else if (change == QLatin1String("replace link")) {
            const QString next = link + QStringLiteral(".new");
            QVERIFY(QFile::link(second, next));
            QVERIFY(::rename(QFile::encodeName(next).constData(), QFile::encodeName(link).constData()) == 0);
            followed = second;
        } else if (change == QLatin1String("recreate")) {
            QVERIFY(QFile::remove(first));
            QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
            QVERIFY(rearmPassesUnchanged(controller));
            writeBytes(first, plistWithPort(QStringLiteral("9200")));
        } else if (change == QLatin1String("replace file")) {
            replaceAtomically(first, plistWithPort(QStringLiteral("9200")));
        } else {
            QCoro::waitFor(controller.changePort(9200));
            QCOMPARE(controller.lastError(), QString());
            QVERIFY(QFileInfo(link).isSymLink()); // written through the link
        }
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9200"));
        // The watch is on the file followed now, and on that file alone.
        QSignalSpy address(&controller, &ServiceController::serverURLStringChanged);
        QVERIFY(!address.wait(2 * int(controller.environment().plistRearmDelay.count())));
        if (followed != first) {
            inPlace(first, QStringLiteral("9999"));
            QVERIFY(!address.wait(300));
        }
        inPlace(followed, QStringLiteral("9300"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9300"));
    }

    // With the launchd stand-in: an agent bootstrapped behind the companion's back shows as running
    // from the first poll that starts after it, and as stopped after a bootout.
    void seesAnAgentLoadedOutsideIt() {
        const QString launchctl = qEnvironmentVariable("ASTRELO_TEST_LAUNCHCTL");
        if (!QFileInfo(launchctl).isExecutable())
            QSKIP("the launchd stand-in is not built");
        TestEnvironment env;
        CompanionEnvironment e = env.make();
        e.runner = std::make_shared<SystemProcessRunner>();
        e.launchctlPath = launchctl;
        e.userId = [] {
            return std::uint32_t(::getuid());
        };
        e.statusPollInterval = 300ms;
        ServiceController controller(std::move(e));
        controller.start();
        QVERIFY(reconciliationEnded(env));
        // Running means a live process: a program that stays until it is told to stop.
        const QString program = env.dir.path() + QStringLiteral("/waits");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec sleep 60\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        const AgentPlist plist(env.home);
        plist.writeAgentPlist(program);
        const AgentCommands commands(::getuid());

        QList<bool> seen;
        connect(&controller, &ServiceController::isRunningChanged, this,
                [&] { seen.append(controller.isRunning()); });
        QCOMPARE(QProcess::execute(launchctl, commands.bootstrap(plist.agentPlistPath())), 0);
        seen.clear(); // a poll in flight may still answer from before
        QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 2; }, 10000));
        QVERIFY2(seen.at(0) || seen.at(1), "not running after a whole poll");

        QCOMPARE(QProcess::execute(launchctl, commands.bootout()), 0);
        seen.clear();
        QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 2; }, 10000));
        QVERIFY2(!seen.at(0) || !seen.at(1), "still running after a whole poll");
    }
};

QTEST_GUILESS_MAIN(ControllerTest)
#include "ControllerTest.moc"
