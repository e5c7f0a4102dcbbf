// The companion's operations with the real launchd stand-in and the real server, in a temporary
// HOME with a copy of the app folder. The cases run in order, as one life of an installation.
#include "EndToEndSandbox.h"
#include "OperationsFixture.h"

#include <QCoroTask>
#include <QTest>

class EndToEndTest : public QObject {
    Q_OBJECT
    std::unique_ptr<EndToEndSandbox> s;
    // Holds the port the server is expected to answer on right now; portChangeMovesTheServer
    // replaces it, and every later case probes the new value.
    qint64 port = 0;

private slots:
    void initTestCase() {
        s = std::make_unique<EndToEndSandbox>();
        // A skip inside initTestCase skips every case of this test object, so none of the cases
        // below runs without a working sandbox.
        if (const QString why = s->unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        port = s->port;
    }
    // Releases the sandbox once the last case has run.
    void cleanupTestCase() { s.reset(); }

    void firstStartInstallsAndServes() {
        QVERIFY(s->startCompanion());
        ServiceController& c = *s->controller;
        const auto plist = PropertyList::readDictionaryFile(s->plistPath());
        QVERIFY(plist.has_value());
        QCOMPARE(plist->value(QStringLiteral("ProgramArguments")),
                 QVariant(QVariantList{s->appDir + QStringLiteral("/Contents/Helpers/astrelo")}));
        QVERIFY(c.isPlistInstalled());
        QVERIFY(c.isRunning());
        QCOMPARE(c.lastError(), QString());
        QVERIFY(QFileInfo::exists(AutostartLoginItem::entryPath()));
        QVERIFY(EndToEndSandbox::answers(port));
        // The status answer must say ok and carry a textual channel inside its data object.
        const QJsonObject answer = EndToEndSandbox::updateStatus(port).value();
        QVERIFY(answer.value(QStringLiteral("ok")).toBool());
        QVERIFY(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("channel")).isString());
        // A positive pid means launchd reports a live process for the agent; the restart case
        // later compares against this pid.
        QVERIFY(s->agentPid() > 0);
    }

    void portChangeMovesTheServer() {
        const qint64 before = port;
        // The old port is kept in before, so the case can check both that the new port answers and
        // that the old listener stopped.
        port = EndToEndSandbox::freePort();
        QCoro::waitFor(s->controller->changePort(port));
        QVERIFY(EndToEndSandbox::answers(port));
        QVERIFY(EndToEndSandbox::fallsSilent(before));
        QCOMPARE(s->controller->serverURLString(), QStringLiteral("http://localhost:%1").arg(port));
        QVERIFY(s->controller->isRunning());
    }

    void restartMarkerRestartsTheServerAtTheNextStart() {
        const qint64 before = s->agentPid();
        QVERIFY(before > 0);
        // An empty file at this path under the data folder is the pending-restart marker; a
        // companion start must consume it and restart the server.
        const QString marker = s->dataDir() + QStringLiteral("/updates/service-restart-pending");
        OperationsFixture::writeFile(marker, QByteArray());

        QVERIFY(s->startCompanion());

        QVERIFY(!QFileInfo::exists(marker));
        // The restart happens asynchronously, so this waits up to 20 seconds for a positive pid
        // different from the one recorded before the start.
        QVERIFY(QTest::qWaitFor([&] { return s->agentPid() > 0 && s->agentPid() != before; }, 20000));
        QVERIFY(EndToEndSandbox::answers(port));
        QVERIFY(s->controller->isRunning());
    }

    void startAtLoginOffWritesRunAtLoadFalse() {
        QCoro::waitFor(s->controller->setStartAtLogin(false));
        const auto plist = PropertyList::readDictionaryFile(s->plistPath());
        QCOMPARE(plist.value_or(QVariantMap()).value(QStringLiteral("RunAtLoad")), QVariant(false));
        QVERIFY(EndToEndSandbox::answers(port)); // the running server is not touched
    }

    void uninstallStopsAndRemovesAndTheNextStartInstallsNothing() {
        QCoro::waitFor(s->controller->uninstallService());

        // A nonzero status from launchctl list means the label is no longer loaded.
        QVERIFY(s->launchctlRun({QStringLiteral("list"), QStringLiteral("com.astrelo.app")}).status != 0);
        QVERIFY(EndToEndSandbox::fallsSilent(port));
        QVERIFY(!QFileInfo::exists(s->plistPath()));
        QVERIFY(!QFileInfo::exists(AutostartLoginItem::entryPath()));
        // Uninstalling stops and removes the agent but keeps the data folder.
        QVERIFY(QFileInfo(s->dataDir()).isDir());

        // After an uninstall, the next companion start must not put back the plist or load the
        // agent.
        QVERIFY(s->startCompanion());
        QVERIFY(!QFileInfo::exists(s->plistPath()));
        QVERIFY(!s->controller->isPlistInstalled());
        QVERIFY(s->launchctlRun({QStringLiteral("list"), QStringLiteral("com.astrelo.app")}).status != 0);
    }
};

QTEST_GUILESS_MAIN(EndToEndTest)
#include "tst_EndToEnd.moc"
