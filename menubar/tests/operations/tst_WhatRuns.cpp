// What the panel shows is what runs, with the real launchd stand-in and the real server: the port of
// the job launchd holds, errors that last until the user acts, writes that fail and say so, a
// server that died and why, two builds of the app side by side, leftovers of cut-short writes and
// operations that overlap.
#include "EndToEndSandbox.h"
#include "FileSizeLimit.h"
#include "OperationsFixture.h"
#include "panel/MenuBarView.h"
#include "update/UpdateController.h"

#include <QApplication>
#include <QCoroTask>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Rewrites the agent's property list in place, as an editor would, with `change` applied.
bool editPlist(const QString& path, const std::function<void(QVariantMap&)>& change) {
    std::optional<QVariantMap> plist = PropertyList::readDictionaryFile(path);
    if (!plist)
        return false;
    change(*plist);
    const std::optional<QByteArray> xml = PropertyList::toXml(*plist);
    return xml && EndToEndSandbox::writeFile(path, *xml);
}

void setPort(QVariantMap& plist, qint64 port) {
    QVariantMap environment = plist.value(QStringLiteral("EnvironmentVariables")).toMap();
    environment.insert(QStringLiteral("PORT"), QString::number(port));
    plist.insert(QStringLiteral("EnvironmentVariables"), environment);
}

QString exeOf(qint64 pid) {
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

// The built app folder copied once more beside the sandbox's, as another build with `buildNumber`
// in its server's package.json; the sandbox's own copy gets `sandboxBuild`.
bool secondBuildBeside(EndToEndSandbox& s, const QString& folder, int sandboxBuild, int buildNumber) {
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), s.appDir, folder}) != 0)
        return false;
    const auto stamp = [](const QString& app, int build) {
        return EndToEndSandbox::writeFile(app + QStringLiteral("/Contents/Helpers/package.json"),
                                          QStringLiteral("{\"buildNumber\": %1}\n").arg(build).toUtf8());
    };
    return stamp(s.appDir, sandboxBuild) && stamp(folder, buildNumber);
}

QStringList errorsIn(const QStringList& lines) {
    QStringList errors;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String("error: ")))
            errors.append(line);
    return errors;
}

} // namespace

class WhatRunsTest : public QObject {
    Q_OBJECT

private slots:
    // A hand edit of PORT changes nothing that runs: the panel keeps the port the server listens on
    // and says when the new one applies. A companion that starts while the two differ (one killed
    // between writing a port and restarting) restarts the agent on the file's port.
    void theShownPortIsTheLoadedJobs() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        MenuBarView view(*s.controller, nullptr);
        const qint64 edited = EndToEndSandbox::freePort();

        QVERIFY(editPlist(s.plistPath(), [&](QVariantMap& plist) { setPort(plist, edited); }));

        const QString expected =
            QStringLiteral("Running on port %1; port %2 applies after a restart").arg(s.port).arg(edited);
        QVERIFY2(QTest::qWaitFor([&] { return view.statusText() == expected; }, 10000),
                 qPrintable(view.statusText()));
        QCOMPARE(s.controller->serverURLString(), QStringLiteral("http://localhost:%1").arg(s.port));
        QVERIFY(EndToEndSandbox::answers(s.port, 2000));

        QVERIFY(s.startCompanion());

        QVERIFY(EndToEndSandbox::answers(edited));
        QVERIFY(EndToEndSandbox::fallsSilent(s.port));
        MenuBarView next(*s.controller, nullptr);
        QCOMPARE(next.statusText(), QStringLiteral("Running on port %1").arg(edited));
        QCOMPARE(s.controller->serverURLString(), QStringLiteral("http://localhost:%1").arg(edited));
        QCOMPARE(s.controller->lastError(), QString());
    }

    // Killed (no crash, so launchd does not bring it back), the server shows why, once logged; the
    // same after it failed before the companion started.
    void aServerThatDiedSaysWhy() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        s.statusPollInterval = 300ms;
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        ServiceController& c = *s.controller;
        LogCapture log;

        QCOMPARE(::kill(pid_t(s.agentPid()), SIGKILL), 0);

        const QString killed = QStringLiteral("The server was ended by signal 9");
        QVERIFY2(QTest::qWaitFor([&] { return c.lastError().startsWith(killed); }, 10000),
                 qPrintable(c.lastError()));
        QVERIFY(!c.isRunning());
        QSignalSpy polled(&c, &ServiceState::isRunningChanged);
        QVERIFY(polled.wait(5000) && polled.wait(5000));
        QVERIFY(c.lastError().startsWith(killed));
        QCOMPARE(
            errorsIn(log.lines),
            QStringList{QStringLiteral("error: Service stopped unexpectedly (code 137): ") + c.lastError()});

        // Started again while another program holds its port, with no companion to see it.
        s.controller.reset();
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, quint16(s.port)));
        QCOMPARE(s.launchctlRun({QStringLiteral("kickstart"), s.serviceTarget()}).status, 0);
        QVERIFY(QTest::qWaitFor([&] { return s.agentPid() == 0; }, 10000));

        QVERIFY(s.startCompanion());

        const QString inUse =
            QStringLiteral("The server exited with status 1: astrelo: Port %1 is already in use.")
                .arg(s.port);
        QVERIFY2(QTest::qWaitFor([&] { return s.controller->lastError().startsWith(inUse); }, 10000),
                 qPrintable(s.controller->lastError()));
        QVERIFY(!s.controller->isRunning());
    }

    // Build 2 started while build 1's folder stays and its agent runs: the agent moves to build 2's
    // server, and nothing claims a restart that ran build 1's.
    void aNewerBuildBesideAnOlderOneRunsItsOwnServer() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString second = s.env.dir.path() + QStringLiteral("/Applications/Astrelo 2.app");
        QVERIFY(secondBuildBeside(s, second, 1, 2));
        QVERIFY(s.startCompanion());
        const QString first = s.appDir;
        QVERIFY(EndToEndSandbox::answers(s.port));
        QCOMPARE(exeOf(s.agentPid()), first + QStringLiteral("/Contents/Helpers/astrelo"));
        s.defaults->setString(LaunchFacts::serviceBuildKey, QStringLiteral("build 1"));
        LogCapture log;

        s.setAppDir(second);
        QVERIFY(s.startCompanion());

        const QString program = second + QStringLiteral("/Contents/Helpers/astrelo");
        QVERIFY(EndToEndSandbox::answers(s.port));
        QCOMPARE(exeOf(s.agentPid()), program);
        QCOMPARE(PropertyList::readDictionaryFile(s.plistPath())
                     .value_or(QVariantMap())
                     .value(QStringLiteral("ProgramArguments")),
                 QVariant(QVariantList{program}));
        QVERIFY(log.lines.contains(QStringLiteral("info: Moving the LaunchAgent to the bundled server")));
        QVERIFY(!log.lines.contains(QStringLiteral("info: Service restarted after update")));
        QVERIFY(s.controller->isRunning());
        QCOMPARE(s.controller->lastError(), QString());
    }

    // Every write or removal that fails leaves the error (past the next status polls), logs it and
    // changes nothing else.
    void aWriteThatFailsChangesNothingAndSaysSo_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("failure");
        for (const char* operation : {"install", "port change", "start at login", "move", "uninstall"}) {
            for (const char* failure : {"read-only folder", "full disk", "oversized file"}) {
                const QString op = QString::fromLatin1(operation);
                const QString why = QString::fromLatin1(failure);
                // Removing takes no space; install and move rebuild an unreadable file from defaults.
                if ((op == QLatin1String("uninstall") && why != QLatin1String("read-only folder")) ||
                    ((op == QLatin1String("install") || op == QLatin1String("move")) &&
                     why == QLatin1String("oversized file")))
                    continue;
                QTest::newRow(qPrintable(op + QStringLiteral(", ") + why)) << op << why;
            }
        }
    }
    void aWriteThatFailsChangesNothingAndSaysSo() {
        QFETCH(QString, operation);
        QFETCH(QString, failure);
        if (failure == QLatin1String("read-only folder") && ::geteuid() == 0)
            QSKIP("root writes into a folder whatever its permissions; run as an ordinary user");
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        s.statusPollInterval = 300ms;
        const QString launchAgents = QFileInfo(s.plistPath()).absolutePath();
        const QString second = s.env.dir.path() + QStringLiteral("/Applications/Astrelo 2.app");
        const bool install = operation == QLatin1String("install");
        if (operation == QLatin1String("move"))
            QVERIFY(secondBuildBeside(s, second, 1, 2));
        if (!install) {
            QVERIFY(s.startCompanion());
            QVERIFY(EndToEndSandbox::answers(s.port));
        }
        if (failure == QLatin1String("oversized file")) {
            QVERIFY(editPlist(s.plistPath(), [](QVariantMap& plist) {
                plist.insert(QStringLiteral("Padding"), QString(1 << 20, u'x'));
            }));
        }
        QDir().mkpath(launchAgents);
        const QByteArray before = readBytes(s.plistPath());
        const qint64 pidBefore = s.agentPid();
        const qint64 other = EndToEndSandbox::freePort();
        LogCapture log;

        {
            std::optional<FileSizeLimit> fullDisk;
            if (failure == QLatin1String("full disk"))
                fullDisk.emplace(64);
            if (failure == QLatin1String("read-only folder"))
                QVERIFY(QFile::setPermissions(launchAgents, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            const auto writable = qScopeGuard([&] {
                QFile::setPermissions(launchAgents, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner);
            });
            if (install) {
                QVERIFY(s.startCompanion());
            } else if (operation == QLatin1String("port change")) {
                QCoro::waitFor(s.controller->changePort(other));
            } else if (operation == QLatin1String("start at login")) {
                QCoro::waitFor(s.controller->setStartAtLogin(false));
            } else if (operation == QLatin1String("move")) {
                s.setAppDir(second);
                QVERIFY(s.startCompanion());
            } else {
                QCoro::waitFor(s.controller->uninstallService());
            }
        }

        ServiceController& c = *s.controller;
        QVERIFY2(!c.lastError().isEmpty(), qPrintable(log.lines.join(u'\n')));
        QVERIFY2(errorsIn(log.lines).join(u'\n').contains(c.lastError().section(u'\n', 0, 0)),
                 qPrintable(log.lines.join(u'\n') + u'\n' + c.lastError()));
        for (const QString& success : {QStringLiteral("info: Port changed to %1").arg(other),
                                       QStringLiteral("info: Start at login set to false"),
                                       QStringLiteral("info: Service uninstalled")})
            QVERIFY2(!log.lines.contains(success), qPrintable(success));
        QCOMPARE(readBytes(s.plistPath()), before);
        QCOMPARE(QFileInfo::exists(s.plistPath()), !before.isEmpty());
        if (install) {
            QVERIFY(s.launchctlRun({QStringLiteral("list"), QStringLiteral("com.astrelo.app")}).status != 0);
        } else {
            QVERIFY(c.isPlistInstalled());
            QVERIFY(c.startAtLogin());
            QCOMPARE(s.agentPid(), pidBefore); // the server runs on, untouched
            QVERIFY(EndToEndSandbox::answers(s.port, 2000));
            QVERIFY(c.isRunning());
        }
        // The error outlasts the status polls: it goes when the user acts, not on a timer.
        const QString error = c.lastError();
        QSignalSpy polled(&c, &ServiceState::isRunningChanged);
        QVERIFY(polled.wait(5000) && polled.wait(5000));
        QCOMPARE(c.lastError(), error);
    }

    // A write cut short leaves its temporary file; the next start removes it, and nothing else.
    void leftoversOfCutShortWritesGoAtStart() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString leftover = s.plistPath() + QStringLiteral(".Ab3xZ9");
        const QString someoneElses = s.plistPath() + QStringLiteral(".old");
        QVERIFY(EndToEndSandbox::writeFile(leftover, "<?xml"));
        QVERIFY(EndToEndSandbox::writeFile(someoneElses, "kept"));

        QVERIFY(s.startCompanion());

        QVERIFY(!QFileInfo::exists(leftover));
        QCOMPARE(readBytes(someoneElses), QByteArray("kept"));
        QVERIFY(EndToEndSandbox::answers(s.port));
    }

    // Port changes 10 ms apart, then a start and a stop together: each runs after the one before,
    // and only the last one's outcome is left, without false errors.
    void overlappingOperationsRunOneAfterTheOther() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        ServiceController& c = *s.controller;
        const qint64 first = EndToEndSandbox::freePort();
        qint64 second = EndToEndSandbox::freePort();
        while (second == first)
            second = EndToEndSandbox::freePort();
        LogCapture log;
        FieldHistory<bool> working(&c, &ServiceState::isWorkingChanged, &ServiceState::isWorking);

        std::optional<QCoro::Task<void>> later;
        QCoro::Task<void> earlier = c.changePort(first);
        QTimer::singleShot(10ms, &c, [&] { later.emplace(c.changePort(second)); });
        QVERIFY(QTest::qWaitFor([&] { return later.has_value(); }, 5000));
        QCoro::waitFor(std::move(earlier));
        QCoro::waitFor(std::move(*later));

        QVERIFY(EndToEndSandbox::answers(second));
        QVERIFY(EndToEndSandbox::fallsSilent(first, 2000));
        QCOMPARE(c.serverURLString(), QStringLiteral("http://localhost:%1").arg(second));
        QVERIFY(c.isRunning());
        QCOMPARE(c.lastError(), QString());
        QCOMPARE(errorsIn(log.lines), QStringList());
        QVERIFY(!working.values.isEmpty());
        QCOMPARE(working.values.count(false), 1); // busy from the first to the end of the last

        QCoro::Task<void> start = c.startService();
        QCoro::Task<void> stop = c.stopService();
        QCoro::waitFor(std::move(start));
        QCoro::waitFor(std::move(stop));

        QVERIFY(EndToEndSandbox::fallsSilent(second));
        QVERIFY(!c.isRunning());
        QCOMPARE(c.lastError(), QString());
        QCOMPARE(errorsIn(log.lines), QStringList());
    }

    // The built companion, run offscreen after the port in the file was changed under a running
    // server: the line it prints names the port the file asks for, and the server answers there
    // when the line comes, not only later.
    void theOffscreenLineNamesAnAddressThatAnswersWhenPrinted() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(s.startCompanion());
        QVERIFY(EndToEndSandbox::answers(s.port));
        s.controller.reset();
        const qint64 edited = EndToEndSandbox::freePort();
        QVERIFY(editPlist(s.plistPath(), [&](QVariantMap& plist) { setPort(plist, edited); }));

        QProcess companion;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QString::fromLatin1(UpdateController::feedBaseVariable),
                           QStringLiteral("http://127.0.0.1:9/"));
        environment.remove(QStringLiteral("ASTRELO_LAUNCHCTL"));
        companion.setProcessEnvironment(environment);
        companion.start(s.companion, {});
        const auto stop = qScopeGuard([&] {
            companion.terminate();
            if (!companion.waitForFinished(10000)) {
                companion.kill();
                companion.waitForFinished();
            }
        });
        QVERIFY(companion.waitForStarted());
        const QByteArray said = "The server answers at ";
        QByteArray printed;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         printed += companion.readAllStandardOutput();
                         return printed.contains(said) && printed.indexOf('\n', printed.indexOf(said)) >= 0;
                     },
                     60000),
                 printed.constData());
        const qsizetype from = printed.indexOf(said) + said.size();
        const QUrl address(QString::fromUtf8(printed.mid(from, printed.indexOf('\n', from) - from)));
        QVERIFY(EndToEndSandbox::updateStatus(address.port())); // at once, no retries
        QCOMPARE(address.port(), int(edited));
    }
};

QTEST_MAIN(WhatRunsTest)
#include "tst_WhatRuns.moc"
