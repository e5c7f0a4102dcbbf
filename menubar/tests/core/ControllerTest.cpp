#include "CoreFixture.h"
#include "platform/FileObjectWatcher.h"
#include "platform/LoopStop.h"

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

// A second name for the same file.
void hardLink(const QString& path, const QString& otherName) {
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(otherName).constData()) == 0);
}

int collectEvents(FileObjectWatcher& watcher) {
    QSignalSpy spy(&watcher, &FileObjectWatcher::eventsOccurred);
    spy.wait(2000);
    QTest::qWait(50); // any events that belong to the same change
    int events = 0;
    for (const auto& arguments : spy)
        events |= arguments.at(0).toInt();
    return events;
}

} // namespace

class ControllerTest : public QObject {
    Q_OBJECT

private slots:
    void fileObjectWatcherEvents_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("events");
        QTest::newRow("write") << "write" << int(FileObjectWatcher::Write);
        QTest::newRow("delete") << "delete" << int(FileObjectWatcher::Delete);
        QTest::newRow("rename") << "rename" << int(FileObjectWatcher::Rename);
        QTest::newRow("atomic replace deletes the watched file")
            << "replace" << int(FileObjectWatcher::Delete);
        // The file lives on under its other name; the path no longer names it.
        QTest::newRow("atomic replace of a hard-linked file")
            << "replace linked" << int(FileObjectWatcher::Delete);
        QTest::newRow("delete of one name of a hard-linked file")
            << "delete linked" << int(FileObjectWatcher::Delete);
    }
    void fileObjectWatcherEvents() {
        QFETCH(QString, change);
        QFETCH(int, events);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        if (change.endsWith(QLatin1String(" linked")))
            hardLink(path, dir.filePath(QStringLiteral("other name.plist")));
        auto watcher = FileObjectWatcher::open(path);
        QVERIFY(watcher);
        if (change == QLatin1String("write")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("two");
        } else if (change.startsWith(QLatin1String("delete"))) {
            QVERIFY(QFile::remove(path));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("moved.plist"))));
        } else {
            replaceAtomically(path, "three");
        }
        QCOMPARE(collectEvents(*watcher), events);
        watcher->cancel();
        QCOMPARE(watcher->pendingEvents(), 0);
    }

    void fileObjectWatcherNeedsAFile() {
        QTemporaryDir dir;
        QVERIFY(!FileObjectWatcher::open(dir.filePath(QStringLiteral("missing.plist"))));
    }

    void startsWithoutAgentPlist() {
        TestEnvironment env;
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("Could not find service"), 113});
        ServiceController controller(env.make());
        QVERIFY(reconciliationEnded(env));
        QCOMPARE(controller.isPlistInstalled(), false);
        QCOMPARE(controller.hasPlistWatcher(), false);
        QCOMPARE(controller.isRunning(), false);
        QCOMPARE(controller.startAtLogin(), true);
        QCOMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
    }

    void startsWithAgentPlist() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QCOMPARE(controller.isPlistInstalled(), true);
        QCOMPARE(controller.hasPlistWatcher(), true);
        QCOMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9000"));
        QCOMPARE(env.defaults->stringForKey(ServiceController::serverURLKey),
                 QStringLiteral("http://localhost:9000"));
    }

    void refreshAppliesLaunchd_data() {
        QTest::addColumn<int>("listStatus");
        QTest::addColumn<QString>("listOutput");
        QTest::addColumn<bool>("working");
        QTest::addColumn<QString>("errorAfter");
        const QString withProcess = QStringLiteral("{\n\t\"PID\" = 709;\n};\n");
        const QString exited = QStringLiteral("{\n\t\"LastExitStatus\" = 256;\n};\n");
        QTest::newRow("running, idle: error emptied") << 0 << withProcess << false << "";
        QTest::newRow("running, working: error kept") << 0 << withProcess << true << "Bootstrap failed";
        QTest::newRow("loaded, its server exited: not running, error kept")
            << 0 << exited << false << "Bootstrap failed";
        QTest::newRow("not loaded: error kept") << 113 << QString() << false << "Bootstrap failed";
    }
    void refreshAppliesLaunchd() {
        QFETCH(int, listStatus);
        QFETCH(QString, listOutput);
        QFETCH(bool, working);
        QFETCH(QString, errorAfter);
        TestEnvironment env;
        writeAgentPlistIn(env.home, {{QStringLiteral("RunAtLoad"), false}});
        ServiceController controller(env.make());
        QVERIFY(reconciliationEnded(env));
        env.runner->setDefault(QStringLiteral("list"), {listOutput, listStatus});
        controller.setIsWorking(working);
        controller.setLastError(QStringLiteral("Bootstrap failed"));
        QSignalSpy running(&controller, &ServiceController::isRunningChanged);
        QSignalSpy atLogin(&controller, &ServiceController::startAtLoginChanged);

        QCoro::waitFor(controller.refreshStatus());
        QCoro::waitFor(controller.refreshStatus());

        QCOMPARE(controller.isRunning(), listOutput.contains(QLatin1String("PID")));
        QCOMPARE(controller.startAtLogin(), false);
        QCOMPARE(controller.lastError(), errorAfter);
        QCOMPARE(controller.isWorking(), working);
        // Assigned on every refresh, changed or not.
        QCOMPARE(running.count(), 2);
        QCOMPARE(atLogin.count(), 2);
    }

    void pollLoopRefreshesUntilDestroyed() {
        TestEnvironment env;
        CompanionEnvironment e = env.make();
        e.statusPollInterval = 20ms;
        auto controller = std::make_unique<ServiceController>(std::move(e));
        QVERIFY(reconciliationEnded(env));
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("\"PID\" = 709;"), 0});
        QVERIFY(QTest::qWaitFor([&] { return controller->isRunning(); }, 5000));
        env.runner->setDefault(QStringLiteral("list"), {QString(), 113});
        QVERIFY(QTest::qWaitFor([&] { return !controller->isRunning(); }, 5000));

        controller.reset();
        const int listsAtDestruction = env.runner->count(QStringLiteral("list"));
        QTest::qWait(100);
        QCOMPARE(env.runner->count(QStringLiteral("list")), listsAtDestruction);
    }

    // The loop's frame ends with the controller, before the event loop turns again: a program
    // that ends its event loop next would otherwise leave the frame suspended for good.
    void destructionEndsThePollLoop() {
        TestEnvironment env;
        auto controller = std::make_unique<ServiceController>(env.make());
        QVERIFY(reconciliationEnded(env));
        QTRY_COMPARE(LoopStop::sleepsInProgress(), 1);
        controller.reset();
        QCOMPARE(LoopStop::sleepsInProgress(), 0);
    }

    void plistEditedInPlace() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QVERIFY(reconciliationEnded(env));
        QFile file(agentPlistPathIn(env.home));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(*PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9100")}})));
        file.close();
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9100"));
        QTest::qWait(2 * controller.environment().plistRearmDelay.count());
        QVERIFY(controller.hasPlistWatcher());
        QCOMPARE(controller.isPlistInstalled(), true);
    }

    void plistDeleted() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QVERIFY(reconciliationEnded(env));
        QVERIFY(QFile::remove(agentPlistPathIn(env.home)));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
        QTest::qWait(3 * controller.environment().plistRearmDelay.count());
        QVERIFY(!controller.hasPlistWatcher());
        QCOMPARE(controller.isPlistInstalled(), true); // the watcher reports nothing else
    }

    void plistReplacedAtomically() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        ServiceController controller(env.make());
        QVERIFY(reconciliationEnded(env));
        replaceAtomically(
            agentPlistPathIn(env.home),
            *PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9200")}})));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9200"));
        QTRY_VERIFY(controller.hasPlistWatcher());
        // The new file is the one watched now.
        QFile file(agentPlistPathIn(env.home));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(*PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9300")}})));
        file.close();
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9300"));
    }

    // The file keeps a link under another name, so replacing it at the path removes nothing: the
    // watcher notices that the path names another file now, and follows that one.
    void plistReplacedWhileHardLinked() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        hardLink(agentPlistPathIn(env.home), env.dir.filePath(QStringLiteral("agent backup.plist")));
        ServiceController controller(env.make());
        QVERIFY(reconciliationEnded(env));
        replaceAtomically(
            agentPlistPathIn(env.home),
            *PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9200")}})));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9200"));
        QTest::qWait(2 * controller.environment().plistRearmDelay.count());
        QFile file(agentPlistPathIn(env.home));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(*PropertyList::toXml(withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9300")}})));
        file.close();
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9300"));
    }

    // A file that comes back while no watcher is armed raises no event; the re-arm reads it.
    void plistWrittenBeforeTheRearm() {
        TestEnvironment env;
        writePort(env.home, QStringLiteral("9000"));
        CompanionEnvironment e = env.make();
        e.plistRearmDelay = 500ms; // room to write inside the window
        ServiceController controller(std::move(e));
        QVERIFY(reconciliationEnded(env));
        QVERIFY(QFile::remove(agentPlistPathIn(env.home)));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:8080"));
        QVERIFY(!controller.hasPlistWatcher());
        writePort(env.home, QStringLiteral("9400"));
        QTRY_COMPARE(controller.serverURLString(), QStringLiteral("http://localhost:9400"));
        QVERIFY(controller.hasPlistWatcher());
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
        QVERIFY(reconciliationEnded(env));
        // Running means a live process: a program that stays until it is told to stop.
        const QString program = env.dir.path() + QStringLiteral("/waits");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec sleep 60\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        controller.writeAgentPlist(program);
        const QString domain = controller.domainTarget(::getuid());

        QList<bool> seen;
        connect(&controller, &ServiceController::isRunningChanged, this,
                [&] { seen.append(controller.isRunning()); });
        QCOMPARE(
            QProcess::execute(launchctl, {QStringLiteral("bootstrap"), domain, controller.agentPlistPath()}),
            0);
        seen.clear(); // a poll in flight may still answer from before
        QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 2; }, 10000));
        QVERIFY2(seen.at(0) || seen.at(1), "not running after a whole poll");

        QCOMPARE(
            QProcess::execute(launchctl, {QStringLiteral("bootout"), controller.serviceTarget(::getuid())}),
            0);
        seen.clear();
        QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 2; }, 10000));
        QVERIFY2(!seen.at(0) || !seen.at(1), "still running after a whole poll");
    }
};

QTEST_GUILESS_MAIN(ControllerTest)
#include "ControllerTest.moc"
