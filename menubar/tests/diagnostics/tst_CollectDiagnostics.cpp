#include "TestEnvironment.h"
#include "service/ServiceController.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <memory>
#include <sys/stat.h>

namespace {

using Call = ScriptedProcessRunner::Call;
const QString dash(QChar(0x2014));
const QString socketfilterfw = QStringLiteral("/usr/libexec/ApplicationFirewall/socketfilterfw");

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray numberedLines(int first, int last) {
    QByteArray text;
    for (int i = first; i <= last; ++i)
        text += "line " + QByteArray::number(i) + '\n';
    return text;
}

// Line by line first, so that a failure names the first line that differs.
void compareReports(const QString& actual, const QString& expected) {
    const QStringList actualLines = actual.split(QLatin1Char('\n'));
    const QStringList expectedLines = expected.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < std::min(actualLines.size(), expectedLines.size()); ++i)
        QCOMPARE(actualLines[i], expectedLines[i]);
    QCOMPARE(actual, expected);
}

// A property list file with its entries in the given order.
QByteArray plistXml(const QByteArray& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + entries +
           "</dict>\n</plist>\n";
}

// A controller in a temporary home whose tools answer from `answers`: launchctl by subcommand,
// the firewall tool by its argument, every other tool by its program.
struct Fixture {
    explicit Fixture(const std::function<void(CompanionEnvironment&)>& adjust = {}) {
        CompanionEnvironment env = test.make();
        env.diagnostics = DiagnosticCommands::debian();
        if (adjust)
            adjust(env);
        reportPath = env.tempDir + QStringLiteral("/astrelo-diagnostics.txt");
        test.runner->responder = [this](const Call& call) -> std::optional<ProcessResult> {
            const QString key =
                call.program == socketfilterfw ? call.arguments.value(0) : ScriptedProcessRunner::keyOf(call);
            if (answers.contains(key))
                return answers.value(key);
            return std::nullopt;
        };
        answers.insert(QStringLiteral("list"), {QString(), 113});
        controller = std::make_unique<ServiceController>(env);
        // The report is taken after the companion's start-up, as from the panel.
        QVERIFY(
            QTest::qWaitFor([this] { return test.defaults->contains(ServiceController::serviceBuildKey); }));
    }

    QString collect(bool running, const QString& lastError = {}) {
        controller->setIsRunning(running);
        controller->setLastError(lastError);
        test.runner->clearCalls();
        return QCoro::waitFor(controller->collectDiagnostics());
    }

    QString plistPath() const { return controller->agentPlistPath(); }

    TestEnvironment test;
    QString reportPath;
    QHash<QString, ProcessResult> answers;
    std::unique_ptr<ServiceController> controller;
};

// Records when each report command starts and ends; every command takes a turn of the event loop.
// The status refresh's "list" finds no agent and is left out.
class SlowRunner final : public ProcessRunner {
public:
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, double) override {
        if (arguments.value(0) == QLatin1String("list"))
            co_return ProcessResult{QString(), 113};
        const QString name = QFileInfo(program).fileName() + QLatin1Char(' ') + arguments.value(0);
        events.append(QStringLiteral("start ") + name);
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        events.append(QStringLiteral("end ") + name);
        co_return ProcessResult{};
    }
    QStringList events;
};

} // namespace

class TestCollectDiagnostics : public QObject {
    Q_OBJECT

private slots:
    void stoppedServiceWithErrorAndPlist() {
        Fixture f;
        // Keys out of order in the file; log paths under "~"; an empty error log.
        writeFile(f.plistPath(),
                  plistXml("<key>StandardOutPath</key><string>~/Library/Logs/Astrelo/stdout.log</string>"
                           "<key>Label</key><string>com.astrelo.app</string>"
                           "<key>StandardErrorPath</key><string>~/Library/Logs/Astrelo/stderr.log</string>"
                           "<key>EnvironmentVariables</key>"
                           "<dict><key>PORT</key><string>8081</string></dict>"));
        const QString logs = f.test.home + QStringLiteral("/Library/Logs");
        writeFile(logs + QStringLiteral("/Astrelo/stdout.log"), numberedLines(1, 250));
        writeFile(logs + QStringLiteral("/Astrelo/stderr.log"), "");
        writeFile(logs + QStringLiteral("/Astrelo/service.log"), "service started\n");
        writeFile(logs + QStringLiteral("/com.astrelo.app.log"), "");
        f.answers.insert(QStringLiteral("print"), {QString(), 113});
        f.answers.insert(QStringLiteral("bootstrap"), {QString(), -1});
        f.answers.insert(QStringLiteral("/usr/bin/lsof"), {QStringLiteral("COMMAND PID\nastrelo 42\n"), 0});
        f.answers.insert(QStringLiteral("--getglobalstate"),
                         {QStringLiteral("Firewall is disabled. (State = 0)\n"), 0});
        f.answers.insert(QStringLiteral("--listapps"),
                         {QStringLiteral("ALF: total number of apps = 0\n"), 0});
        f.answers.insert(QStringLiteral("/sbin/pfctl"), {QString(), 1});
        f.answers.insert(QStringLiteral("/usr/bin/journalctl"), {QStringLiteral("entry 1\nentry 2"), 0});

        const QString report = f.collect(false, QStringLiteral("Bootstrap failed: 5: Input/output error"));

        const QString expected =
            QStringLiteral(
                "=== Last start error ===\nBootstrap failed: 5: Input/output error\n\n"
                "=== launchctl print ===\n(service not loaded)\n\n"
                "=== bootstrap attempt (code -1) ===\n(no output)\n\n"
                "=== Plist (%1) ===\n"
                "EnvironmentVariables: {\n    PORT = \"8081\";\n}\n"
                "Label: com.astrelo.app\n"
                "StandardErrorPath: ~/Library/Logs/Astrelo/stderr.log\n"
                "StandardOutPath: ~/Library/Logs/Astrelo/stdout.log\n\n"
                "=== StandardOutPath (%2/Astrelo/stdout.log) %3 last 200 lines ===\n%4\n\n"
                "=== StandardErrorPath (%2/Astrelo/stderr.log) ===\n(file not found or empty)\n\n"
                "=== %2/Astrelo/service.log %3 last 200 lines ===\nservice started\n\n\n"
                "=== Port bindings (HTTP 8081) ===\nCOMMAND PID\nastrelo 42\n\n\n"
                "=== macOS Application Firewall ===\nGlobal state: Firewall is disabled. (State = 0)\n\n"
                "App rules:\nALF: total number of apps = 0\n\n\n"
                "=== pf Packet Filter ===\n(not active or permission denied)\n\n"
                "=== Unified system log (last 30m, subsystem: com.astrelo.app) ===\nentry 1\nentry 2")
                .arg(f.plistPath(), logs, dash, QString::fromLatin1(numberedLines(52, 250)));
        compareReports(report, expected);

        // The commands, in order, each with the 30-second time-out.
        const QList<QStringList> commands{
            {QStringLiteral("/bin/launchctl"), QStringLiteral("print"),
             QStringLiteral("gui/501/com.astrelo.app")},
            {QStringLiteral("/bin/launchctl"), QStringLiteral("bootstrap"), QStringLiteral("gui/501"),
             f.plistPath()},
            {QStringLiteral("/usr/bin/lsof"), QStringLiteral("-iTCP:8081"), QStringLiteral("-sTCP:LISTEN"),
             QStringLiteral("-nP")},
            {socketfilterfw, QStringLiteral("--getglobalstate")},
            {socketfilterfw, QStringLiteral("--listapps")},
            {QStringLiteral("/sbin/pfctl"), QStringLiteral("-s"), QStringLiteral("info")},
            QStringList{QStringLiteral("/usr/bin/journalctl")} +
                DiagnosticCommands::debian().systemLog.arguments,
        };
        QList<QStringList> issued;
        for (const Call& call : f.test.runner->calls()) {
            issued.append(QStringList{call.program} + call.arguments);
            QCOMPARE(call.timeout, 30.0);
        }
        QCOMPARE(issued, commands);
    }

    void runningServiceWithEmptyOutputs() {
        Fixture f;
        // A log path stored as a number names no file; no PORT means 8080.
        writeFile(f.plistPath(), plistXml("<key>StandardOutPath</key><integer>12</integer>"
                                          "<key>Label</key><string>com.astrelo.app</string>"));
        f.answers.insert(QStringLiteral("print"), {QStringLiteral("state = running\n"), 0});
        f.answers.insert(QStringLiteral("/usr/bin/lsof"), {QString(), 1});
        f.answers.insert(QStringLiteral("--getglobalstate"), {QStringLiteral(" Firewall is enabled.\n"), 0});
        f.answers.insert(QStringLiteral("--listapps"), {QString(), 0});
        f.answers.insert(QStringLiteral("/sbin/pfctl"), {QStringLiteral("Status: Enabled\n"), 0});
        f.answers.insert(QStringLiteral("/usr/bin/journalctl"), {QStringLiteral("-- No entries --"), 0});

        const QString report = f.collect(true);

        QCOMPARE(report,
                 QStringLiteral("=== launchctl print ===\nstate = running\n\n\n"
                                "=== Plist (%1) ===\nLabel: com.astrelo.app\nStandardOutPath: 12\n\n"
                                "=== Port bindings (HTTP 8080) ===\n(nothing listening on this port)\n\n"
                                "=== macOS Application Firewall ===\nGlobal state: Firewall is enabled.\n\n"
                                "=== pf Packet Filter ===\nStatus: Enabled\n\n\n"
                                "=== Unified system log (last 30m, subsystem: com.astrelo.app) ===\n"
                                "(no entries)")
                     .arg(f.plistPath()));
        QCOMPARE(f.test.runner->count(QStringLiteral("bootstrap")), 0);
    }

    void logPathThatIsNoRegularFileIsSkipped() {
        Fixture f;
        const QString fifo = f.test.dir.path() + QStringLiteral("/log-pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        writeFile(f.plistPath(), plistXml("<key>StandardOutPath</key><string>" + fifo.toUtf8() +
                                          "</string><key>StandardErrorPath</key><string>/dev/zero</string>"));

        const QString report = f.collect(true);

        QVERIFY2(
            report.contains(QStringLiteral("=== StandardOutPath (%1) ===\n(file not found or empty)\n\n"
                                           "=== StandardErrorPath (/dev/zero) ===\n(file not found or empty)")
                                .arg(fifo)),
            qPrintable(report));
    }

    void firewallToolsRunTogether() {
        auto slow = std::make_shared<SlowRunner>();
        Fixture f([&](CompanionEnvironment& env) { env.runner = slow; });
        slow->events.clear();
        f.collect(false);
        QCOMPARE(slow->events, QStringList({
                                   QStringLiteral("start launchctl print"),
                                   QStringLiteral("end launchctl print"),
                                   QStringLiteral("start launchctl bootstrap"),
                                   QStringLiteral("end launchctl bootstrap"),
                                   QStringLiteral("start lsof -iTCP:8080"),
                                   QStringLiteral("end lsof -iTCP:8080"),
                                   QStringLiteral("start socketfilterfw --getglobalstate"),
                                   QStringLiteral("start socketfilterfw --listapps"),
                                   QStringLiteral("end socketfilterfw --getglobalstate"),
                                   QStringLiteral("end socketfilterfw --listapps"),
                                   QStringLiteral("start pfctl -s"),
                                   QStringLiteral("end pfctl -s"),
                                   QStringLiteral("start journalctl ") +
                                       DiagnosticCommands::debian().systemLog.arguments.value(0),
                                   QStringLiteral("end journalctl ") +
                                       DiagnosticCommands::debian().systemLog.arguments.value(0),
                               }));
    }

    void missingToolsShowTheLaunchError() {
        const QString missing = QStringLiteral("/no-such-folder/tool");
        Fixture f([&](CompanionEnvironment& env) {
            env.runner = std::make_shared<SystemProcessRunner>();
            env.launchctlPath = missing;
            env.diagnostics.firewallState.program = missing;
            env.diagnostics.firewallRules.program = missing;
        });
        writeFile(f.plistPath(), "not a property list");

        const QString report = f.collect(false);

        const QString launchError = QStringLiteral("Error launching ") + missing + QStringLiteral(": ");
        QVERIFY2(report.startsWith(QStringLiteral("=== launchctl print ===\n") + launchError),
                 qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n\n=== bootstrap attempt (code -1) ===\n") + launchError),
                 qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("=== macOS Application Firewall ===\nGlobal state: ") +
                                 launchError),
                 qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("\n\nApp rules:\n") + launchError), qPrintable(report));
        QVERIFY(!report.contains(QStringLiteral("=== Plist (")));
    }

    void reportReplacesTheFileAndOpensIt() {
        Fixture f;
        f.answers.insert(QStringLiteral("print"), {QString(1000, QLatin1Char('x')), 0});
        f.controller->setIsRunning(true);
        QCoro::waitFor(f.controller->showDiagnosticsReport());
        f.answers.insert(QStringLiteral("print"), {QStringLiteral("\u2014 second"), 0});
        QCoro::waitFor(f.controller->showDiagnosticsReport());

        QFile file(f.reportPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY2(written.startsWith("=== launchctl print ===\n\xE2\x80\x94 second\n\n=== Port"),
                 written.left(200));
        QCOMPARE(written, QCoro::waitFor(f.controller->collectDiagnostics()).toUtf8());
        const QList<QUrl> opened(2, QUrl::fromLocalFile(f.reportPath));
        QCOMPARE(f.test.workspace->opened, opened);
    }

    void reportIsOpenedEvenWhenItCannotBeWritten() {
        Fixture f([](CompanionEnvironment& env) { env.tempDir += QStringLiteral("/no-such-folder"); });
        QCoro::waitFor(f.controller->showDiagnosticsReport());
        QVERIFY(!QFile::exists(f.reportPath));
        QCOMPARE(f.test.workspace->opened, QList<QUrl>{QUrl::fromLocalFile(f.reportPath)});
    }
};

QTEST_GUILESS_MAIN(TestCollectDiagnostics)
#include "tst_CollectDiagnostics.moc"
