// The report, as "View Logs" writes and opens it, with the real launchd stand-in, the real server
// and this system's tools, in a temporary HOME with its own launchd state.
#include "EndToEndSandbox.h"
#include "TestEnvironment.h"
#include "TestPort.h"
#include "platform/PropertyList.h"
#include "service/LaunchFacts.h"
#include "service/ServiceController.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <unistd.h>

class TestDiagnosticsEndToEnd : public QObject {
    Q_OBJECT

    ProcessResult launchctl(const QStringList& arguments) const {
        QProcess process;
        process.start(qEnvironmentVariable("ASTRELO_TEST_LAUNCHCTL"), arguments);
        if (!process.waitForFinished(30000))
            return {QString(), -1};
        return {QString::fromUtf8(process.readAll()), process.exitCode()};
    }

private slots:
    void reportShowsTheRunningAgent() {
        const QString server = qEnvironmentVariable("ASTRELO_TEST_SERVER");
        if (!QFileInfo(server).isExecutable() ||
            !QFileInfo(qEnvironmentVariable("ASTRELO_TEST_LAUNCHCTL")).isExecutable())
            QSKIP("the server or the launchd stand-in is not built");
        TestEnvironment test;
        test.variables.set("ASTRELO_LAUNCHD_STATE_DIR", (test.dir.path() + QStringLiteral("/launchd")).toUtf8());
        const auto port = static_cast<quint16>(astrelo::testsupport::unusedTestPort());

        const QString logDir = test.home + QStringLiteral("/Library/Logs/Astrelo");
        QDir().mkpath(logDir);
        // A log line that would recolour the terminal and rewrite its title when the report is shown.
        QFile serviceLog(logDir + QStringLiteral("/service.log"));
        QVERIFY(serviceLog.open(QIODevice::WriteOnly));
        serviceLog.write("\x1b[31mred\x1b[0m \x1b]0;owned\x07" "done\n");
        serviceLog.close();
        const QString plistPath = test.home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist");
        QDir().mkpath(QFileInfo(plistPath).absolutePath());
        const QVariantMap plist{
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("ProgramArguments"),
             QVariantList{server, QStringLiteral("--db-password=pw-1414213562")}},
            // Secrets of several kinds, one behind a value with a line of its own that holds only "}".
            {QStringLiteral("EnvironmentVariables"),
             QVariantMap{{QStringLiteral("PORT"), QString::number(port)},
                         {QStringLiteral("API_TOKEN"), QStringLiteral("tok-3141592653")},
                         {QStringLiteral("CONFIG"), QStringLiteral("{\n  \"verbose\": true\n}")},
                         {QStringLiteral("DATABASE_URL"), QStringLiteral("postgres://u:pw-2718281828@db/x")},
                         {QStringLiteral("SESSION_COOKIE"), QStringLiteral("ck-1618033988")},
                         {QStringLiteral("DATA_DIR"), test.dir.path() + QStringLiteral("/data")}}},
            {QStringLiteral("StandardOutPath"), logDir + QStringLiteral("/stdout.log")},
            {QStringLiteral("StandardErrorPath"), logDir + QStringLiteral("/stderr.log")},
            {QStringLiteral("RunAtLoad"), true},
        };
        QFile file(plistPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(PropertyList::toXml(plist).value());
        file.close();
        const QString domain = QStringLiteral("gui/%1").arg(::getuid());
        QCOMPARE(launchctl({QStringLiteral("bootstrap"), domain, plistPath}).status, 0);
        // Before the temporary folder goes, with the server and its supervisor.
        const auto bootout =
            qScopeGuard([] { bootOutAgent(qEnvironmentVariable("ASTRELO_TEST_LAUNCHCTL")); });

        CompanionEnvironment env = test.make();
        env.runner = std::make_shared<SystemProcessRunner>();
        env.launchctlPath = qEnvironmentVariable("ASTRELO_TEST_LAUNCHCTL");
        env.userId = [] {
            return std::uint32_t(::getuid());
        };
        env.diagnostics = DiagnosticCommands::forThisSystem();
        ServiceController controller(env);
        controller.start();
        // The companion's start-up may restart the server (a build it has not seen); the report
        // is taken once that is over and the server listens.
        QVERIFY(QTest::qWaitFor([&] { return test.defaults->contains(LaunchFacts::serviceBuildKey); }, 60000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(500);
            },
            20000));
        QTRY_VERIFY(controller.isRunning());
        QCoro::waitFor(controller.showDiagnosticsReport());
        QCOMPARE(test.workspace->opened.size(), 1);
        QFile opened(test.workspace->opened.first().toLocalFile());
        QVERIFY(opened.open(QIODevice::ReadOnly));
        const QString report = QString::fromUtf8(opened.readAll());

        QVERIFY2(report.startsWith(QStringLiteral("=== launchctl print ===\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("state = running")), qPrintable(report));
        // The agent's secrets show in neither launchctl print nor the property list.
        for (const char* secret : {"tok-3141592653", "pw-1414213562", "pw-2718281828", "ck-1618033988"})
            QVERIFY2(!report.contains(QLatin1String(secret)), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n\t\tAPI_TOKEN => <redacted>\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n\t\tSESSION_COOKIE => <redacted>\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n\t\tDATABASE_URL => postgres://u:<redacted>@db/x\n")),
                 qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n\t\t--db-password=<redacted>\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n    API_TOKEN = <redacted>;\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n    \"--db-password=<redacted>\"\n")), qPrintable(report));
        // Safe to print: no escape character reaches the file.
        QVERIFY2(!report.contains(QChar(0x1b)) && !report.contains(QChar(0x07)), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\u241b[31mred\u241b[0m \u241b]0;owned\u2407done")),
                 qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("=== Plist (%1) ===\n").arg(plistPath) +
                                 QStringLiteral("EnvironmentVariables: {")),
                 qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\nLabel: com.astrelo.app\n")), qPrintable(report));
        QVERIFY2(
            report.contains(QStringLiteral("=== StandardOutPath (%1/stdout.log) \u2014 last 200 lines ===\n")
                                .arg(logDir)),
            qPrintable(report));
        const QString bindings = QStringLiteral("=== Port bindings (HTTP %1) ===\nCOMMAND").arg(port);
        QVERIFY2(report.contains(bindings), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral(":%1 (LISTEN)").arg(port)), qPrintable(report));
        QVERIFY2(report.contains(
                     QStringLiteral("=== macOS Application Firewall ===\nGlobal state: Error launching ")),
                 qPrintable(report));
        QVERIFY2(report.contains(
                     QStringLiteral("=== Unified system log (last 30m, subsystem: com.astrelo.app) ===\n")),
                 qPrintable(report));
    }
};

QTEST_GUILESS_MAIN(TestDiagnosticsEndToEnd)
#include "tst_DiagnosticsEndToEnd.moc"
