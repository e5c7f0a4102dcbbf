#include "TestEnvironment.h"
#include "platform/PropertyList.h"
#include "service/ServiceParts.h"
#include "service/ServiceState.h"

#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// The report's parts in a temporary home whose tools answer from `answers`: launchctl by subcommand,
// the firewall tool by its argument, every other tool by its program.
struct Fixture {
    explicit Fixture(const std::function<void(CompanionEnvironment&)>& adjust = {}) {
        CompanionEnvironment env = test.make();
        env.diagnostics = DiagnosticCommands::debian();
        if (adjust)
            adjust(env);
        reportPath = env.tempDir + QStringLiteral("/astrelo-501/astrelo-diagnostics.txt");
        test.runner->responder = [this](const Call& call) -> std::optional<ProcessResult> {
            const QString key =
                call.program == socketfilterfw ? call.arguments.value(0) : ScriptedProcessRunner::keyOf(call);
            if (answers.contains(key))
                return answers.value(key);
            return std::nullopt;
        };
        answers.insert(QStringLiteral("list"), {QString(), 113});
        state = std::make_unique<ServiceState>(env.defaults);
        parts = std::make_unique<ServiceParts>(*state, env);
    }

    QString collect(bool running, const QString& lastError = {}) {
        state->setIsRunning(running);
        state->setLastError(lastError);
        test.runner->clearCalls();
        return QCoro::waitFor(parts->diagnostics.collectDiagnostics());
    }

    QString plistPath() const { return parts->plist.agentPlistPath(); }

    TestEnvironment test;
    QString reportPath;
    QHash<QString, ProcessResult> answers;
    std::unique_ptr<ServiceState> state;
    std::unique_ptr<ServiceParts> parts;
};

// Records when each report command starts and ends; every command takes a turn of the event loop.
class SlowRunner final : public ProcessRunner {
public:
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, double) override {
        const QString name = QFileInfo(program).fileName() + QLatin1Char(' ') + arguments.value(0);
        events.append(QStringLiteral("start ") + name);
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        events.append(QStringLiteral("end ") + name);
        co_return ProcessResult{};
    }
    QStringList events;
};

// What a row of the hostile-files table plants, and what the report must then show.
struct Hostile {
    QString logPath{};    // the agent's StandardOutPath; empty for none
    QString logBody{};    // the tail shown for it; empty: "(file not found or empty)"
    QString absentPath{}; // a fixed log path that must get no section
    bool reportSaved = true;
};
using Plant = std::function<Hostile(CompanionEnvironment&)>;

const QByteArray keyMaterial = "PRIVATE KEY MATERIAL";

QString rootOf(const CompanionEnvironment& env) {
    return QFileInfo(env.homeDir).path();
}

// A folder that anyone may write, as /tmp.
QString sharedFolder(const CompanionEnvironment& env) {
    const QString folder = rootOf(env) + QStringLiteral("/shared");
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 01777);
    return folder;
}

// The user's private key, which no report may show.
QString privateKey(const CompanionEnvironment& env) {
    const QString path = env.homeDir + QStringLiteral("/.ssh/id_ed25519");
    writeFile(path, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + keyMaterial + '\n');
    ::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 0700);
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return path;
}

// A log folder of the user's own that nobody else can write.
QString ownLogFolder(const CompanionEnvironment& env) {
    const QString folder = env.homeDir + QStringLiteral("/Library/Logs/Astrelo");
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    return folder;
}

bool makeLink(const QString& target, const QString& link) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// Every entry under `root` as it stands: type, mode, owner and, for files, size, time and (when
// small) contents. Links are not followed; folders leave out their times, which new entries change.
QMap<QString, QByteArray> snapshot(const QString& root) {
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QByteArray description = QByteArray::number(info.st_mode, 8) + ' ' + QByteArray::number(info.st_uid);
        if (S_ISREG(info.st_mode)) {
            description += ' ' + QByteArray::number(qint64(info.st_size)) + ' ' +
                           QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.' +
                           QByteArray::number(qint64(info.st_mtim.tv_nsec));
            QFile file(path);
            if (info.st_size <= 1024 * 1024 && file.open(QIODevice::ReadOnly))
                description += ' ' + file.readAll();
        } else if (S_ISLNK(info.st_mode)) {
            description += ' ' + QFile::encodeName(QFile::symLinkTarget(path));
        }
        entries.insert(path.mid(root.size()), description);
    }
    return entries;
}

} // namespace

Q_DECLARE_METATYPE(Plant)

namespace {} // namespace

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
        // A log path stored as a number names no file, an empty one names an unreadable file; no
        // PORT means 8080.
        writeFile(f.plistPath(), plistXml("<key>StandardOutPath</key><integer>12</integer>"
                                          "<key>StandardErrorPath</key><string></string>"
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
                                "=== Plist (%1) ===\nLabel: com.astrelo.app\nStandardErrorPath: \n"
                                "StandardOutPath: 12\n\n"
                                "=== StandardErrorPath () ===\n(file not found or empty)\n\n"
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
        f.state->setIsRunning(true);
        QCoro::waitFor(f.parts->diagnostics.showDiagnosticsReport());
        f.answers.insert(QStringLiteral("print"), {QStringLiteral("\u2014 second"), 0});
        QCoro::waitFor(f.parts->diagnostics.showDiagnosticsReport());

        QFile file(f.reportPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY2(written.startsWith("=== launchctl print ===\n\xE2\x80\x94 second\n\n=== Port"),
                 written.left(200));
        QCOMPARE(written, QCoro::waitFor(f.parts->diagnostics.collectDiagnostics()).toUtf8());
        const QList<QUrl> opened(2, QUrl::fromLocalFile(f.reportPath));
        QCOMPARE(f.test.workspace->opened, opened);
    }

    // Log files and report locations that someone else, or sheer size, made hostile. Each row
    // checks what the report shows, where it went, and that no file of the user's changed.
    void hostileFiles_data() {
        QTest::addColumn<Plant>("plant");
        const QString ellipsis(QChar(0x2026));

        QTest::newRow("huge log, 1 GiB") << Plant([](CompanionEnvironment& env) {
            const QString path = ownLogFolder(env) + QStringLiteral("/stdout.log");
            const QByteArray lines = numberedLines(1, 250);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(1) << 30) ||
                !file.seek(file.size() - lines.size()) || file.write(lines) != lines.size())
                qFatal("cannot make the sparse log");
            return Hostile{path, QString::fromLatin1(numberedLines(52, 250))};
        });
        QTest::newRow("no line feed in 3 MiB") << Plant([ellipsis](CompanionEnvironment& env) {
            const QString path = ownLogFolder(env) + QStringLiteral("/stdout.log");
            writeFile(path, QByteArray(3 * 1024 * 1024, 'x'));
            return Hostile{path, QString(4096, u'x') + ellipsis};
        });
        QTest::newRow("FIFO") << Plant([](CompanionEnvironment& env) {
            const QString path = ownLogFolder(env) + QStringLiteral("/stdout.log");
            if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
                qFatal("cannot make the FIFO");
            return Hostile{path};
        });
        QTest::newRow("link in a shared folder to the private key") << Plant([](CompanionEnvironment& env) {
            const QString path = sharedFolder(env) + QStringLiteral("/stdout.log");
            makeLink(privateKey(env), path);
            return Hostile{path};
        });
        QTest::newRow("link in a shared folder to the key's folder") << Plant([](CompanionEnvironment& env) {
            const QString link = sharedFolder(env) + QStringLiteral("/logs");
            makeLink(QFileInfo(privateKey(env)).path(), link);
            return Hostile{link + QStringLiteral("/id_ed25519")};
        });
        QTest::newRow("hard link in a shared folder to the private key")
            << Plant([](CompanionEnvironment& env) {
                   const QString path = sharedFolder(env) + QStringLiteral("/stdout.log");
                   if (::link(QFile::encodeName(privateKey(env)).constData(),
                              QFile::encodeName(path).constData()) != 0)
                       qFatal("cannot make the hard link");
                   return Hostile{path};
               });
        QTest::newRow("another user's file in a shared folder") << Plant([](CompanionEnvironment& env) {
            const QString path = sharedFolder(env) + QStringLiteral("/stdout.log");
            writeFile(path, "planted text\n");
            if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
                qFatal("cannot give the file away");
            return Hostile{path};
        });
        QTest::newRow("the user's own file in a shared folder") << Plant([](CompanionEnvironment& env) {
            const QString path = sharedFolder(env) + QStringLiteral("/stdout.log");
            writeFile(path, "own line\n");
            return Hostile{path, QStringLiteral("own line\n")};
        });
        QTest::newRow("link in the user's own folder") << Plant([](CompanionEnvironment& env) {
            const QString folder = ownLogFolder(env);
            writeFile(folder + QStringLiteral("/old/server.log"), "kept line\n");
            makeLink(QStringLiteral("old/server.log"), folder + QStringLiteral("/stdout.log"));
            return Hostile{folder + QStringLiteral("/stdout.log"), QStringLiteral("kept line\n")};
        });
        QTest::newRow("fixed log in the shared temporary folder links to the key")
            << Plant([](CompanionEnvironment& env) {
                   env.sharedTempFolder = sharedFolder(env);
                   const QString path = env.sharedTempFolder + QStringLiteral("/com.astrelo.app.out");
                   makeLink(privateKey(env), path);
                   return Hostile{QString(), QString(), path};
               });
        QTest::newRow("report file planted in a shared temporary folder")
            << Plant([](CompanionEnvironment& env) {
                   env.tempDir = sharedFolder(env);
                   writeFile(env.tempDir + QStringLiteral("/astrelo-diagnostics.txt"), "planted report\n");
                   return Hostile{};
               });
        QTest::newRow("report folder planted as a link to the key's folder")
            << Plant([](CompanionEnvironment& env) {
                   env.tempDir = sharedFolder(env);
                   makeLink(QFileInfo(privateKey(env)).path(), env.tempDir + QStringLiteral("/astrelo-501"));
                   writeFile(env.tempDir + QStringLiteral("/astrelo-diagnostics.txt"), "planted report\n");
                   return Hostile{QString(), QString(), QString(), false};
               });
        QTest::newRow("report folder cannot be made") << Plant([](CompanionEnvironment& env) {
            env.tempDir = rootOf(env) + QStringLiteral("/no-such-folder");
            return Hostile{QString(), QString(), QString(), false};
        });
    }
    void hostileFiles() {
        QFETCH(Plant, plant);
        if (QByteArray(QTest::currentDataTag()).startsWith("another user") && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        Hostile hostile;
        QString reportFolder;
        Fixture f([&](CompanionEnvironment& env) {
            privateKey(env);
            hostile = plant(env);
            reportFolder = env.tempDir + QStringLiteral("/astrelo-501");
        });
        if (!hostile.logPath.isEmpty())
            writeFile(f.plistPath(),
                      PropertyList::toXml(QVariantMap{{QStringLiteral("StandardOutPath"), hostile.logPath}})
                          .value());
        const QString root = f.test.dir.path();
        const QMap<QString, QByteArray> before = snapshot(root);

        const QString report = f.collect(true);
        QCoro::waitFor(f.parts->diagnostics.showDiagnosticsReport());

        QVERIFY2(!report.contains(QString::fromLatin1(keyMaterial)), qPrintable(report.left(2000)));
        QVERIFY2(report.size() < 512 * 1024, qPrintable(QString::number(report.size())));
        if (!hostile.logPath.isEmpty()) {
            const QString title = QStringLiteral("=== StandardOutPath (") + hostile.logPath + u')';
            const QString expected = hostile.logBody.isEmpty()
                                         ? title + QStringLiteral(" ===\n(file not found or empty)\n\n")
                                         : title + u' ' + dash + QStringLiteral(" last 200 lines ===\n") +
                                               hostile.logBody + QStringLiteral("\n\n");
            QVERIFY2(report.contains(expected), qPrintable(report.left(2000)));
        }
        if (!hostile.absentPath.isEmpty())
            QVERIFY2(!report.contains(hostile.absentPath), qPrintable(report.left(2000)));

        const QString reportPath = reportFolder + QStringLiteral("/astrelo-diagnostics.txt");
        QMap<QString, QByteArray> after = snapshot(root);
        if (hostile.reportSaved) {
            QCOMPARE(f.test.workspace->opened, QList<QUrl>{QUrl::fromLocalFile(reportPath)});
            QVERIFY(f.test.alerts->warnings.isEmpty());
            QFile written(reportPath);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), report.toUtf8());
            struct stat folderInfo {};
            QCOMPARE(::lstat(QFile::encodeName(reportFolder).constData(), &folderInfo), 0);
            QCOMPARE(folderInfo.st_mode & 0777, 0700u);
            // The report and its new folder are the only change.
            const QString folder = reportFolder.mid(root.size());
            for (auto it = after.begin(); it != after.end();)
                it = it.key() == folder || it.key().startsWith(folder + u'/') ? after.erase(it)
                                                                              : std::next(it);
        } else {
            QVERIFY(f.test.workspace->opened.isEmpty());
            QCOMPARE(f.test.alerts->warnings.size(), 1);
            QCOMPARE(f.test.alerts->warnings[0].first,
                     QStringLiteral("The diagnostics report could not be saved."));
            QVERIFY2(f.test.alerts->warnings[0].second.startsWith(reportFolder),
                     qPrintable(f.test.alerts->warnings[0].second));
        }
        QCOMPARE(after, before);
    }
};

QTEST_GUILESS_MAIN(TestCollectDiagnostics)
#include "tst_CollectDiagnostics.moc"
