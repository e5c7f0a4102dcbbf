#pragma once

#include "ScopedEnvironment.h"
#include "TestEnvironment.h"
#include "TestPort.h"
#include "WatchedDefaults.h"
#include "platform/LoginItem.h"
#include "platform/PropertyList.h"
#include "service/ServiceController.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <csignal>
#include <unistd.h>

// Boots the agent out of the launchd stand-in at `launchctl` and waits until launchd no longer
// lists it: bootout returns before the server has exited, and the job's supervisor writes to its
// state folder until it has gone. Whatever folder they work in may be removed once this is true.
inline bool bootOutAgent(const QString& launchctl, int timeoutMs = 30000) {
    // Its exit status; what it prints is of no interest here.
    const auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.start(launchctl, arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    run({QStringLiteral("bootout"), QStringLiteral("gui/%1/com.astrelo.app").arg(::getuid())});
    return QTest::qWaitFor([&] { return run({QStringLiteral("list"), QStringLiteral("com.astrelo.app")}) != 0; },
                           timeoutMs);
}

// A temporary HOME with its own launchd state and a copy of the built app folder, driving the real
// launchd stand-in and the real server. Everything it loads is booted out when it goes, and the
// environment is as it was again.
//
// Other programs on the machine may hold any port. In a network namespace of its own (the test
// runs through the in-own-network wrapper, which makes one when it may) the agent keeps its default
// port 8080; elsewhere an agent left by an app folder since moved names a free port, which the
// first install keeps.
class EndToEndSandbox {
public:
    EndToEndSandbox() {
        env.variables.set("ASTRELO_LAUNCHD_STATE_DIR", (env.dir.path() + QStringLiteral("/launchd")).toUtf8());
        QDir().mkpath(env.dir.path() + QStringLiteral("/Applications"));
        setAppDir(env.dir.path() + QStringLiteral("/Applications/Astrelo.app"));
        copied = QProcess::execute(
                     QStringLiteral("cp"),
                     {QStringLiteral("-a"), qEnvironmentVariable("ASTRELO_TEST_APP_DIR"), appDir}) == 0;
        if (qEnvironmentVariable("ASTRELO_TEST_OWN_NETWORK") != QLatin1String("1")) {
            port = freePort();
            QVariantMap plist{
                {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
                {QStringLiteral("ProgramArguments"),
                 QVariantList{env.dir.path() + QStringLiteral("/Gone.app/Contents/Helpers/astrelo")}},
                {QStringLiteral("EnvironmentVariables"),
                 QVariantMap{{QStringLiteral("PORT"), QString::number(port)}}}};
            writeFile(plistPath(), PropertyList::toXml(plist).value());
        }
    }
    // Where the app folder is, after a copy or a move.
    void setAppDir(const QString& folder) {
        appDir = folder;
        launchctl = appDir + QStringLiteral("/Contents/Helpers/launchctl");
        companion = appDir + QStringLiteral("/Contents/MacOS/AstreloMacLegacy");
    }
    ~EndToEndSandbox() {
        controller.reset();
        // Nothing of the job may outlive the temporary folder.
        if (!bootOutAgent(launchctl))
            qWarning("EndToEndSandbox: the agent was still loaded after its bootout");
    }

    // Why the real programs cannot run here; empty when they can.
    QString unavailable() const {
        if (!QFileInfo(qEnvironmentVariable("ASTRELO_TEST_LAUNCHCTL")).isExecutable())
            return QStringLiteral("the launchd stand-in is not built");
        if (!QFileInfo(qEnvironmentVariable("ASTRELO_TEST_SERVER")).isExecutable())
            return QStringLiteral("the server is not built");
        if (!copied)
            return QStringLiteral("the app folder could not be copied");
        if (port == 0)
            return QStringLiteral("no free port");
        return {};
    }

    CompanionEnvironment environment() {
        CompanionEnvironment e;
        e.homeDir = env.home;
        e.tempDir = env.dir.path() + QStringLiteral("/tmp");
        e.launchctlPath = launchctl;
        e.legacyServerFolder = env.dir.path() + QStringLiteral("/Library/Astrelo");
        e.userId = [] {
            return std::uint32_t(::getuid());
        };
        e.bundle = BundleInfo(appDir);
        e.runner = std::make_shared<SystemProcessRunner>();
        e.pause = realPause();
        e.defaults = defaults;
        e.loginItem = std::make_shared<AutostartLoginItem>(companion);
        e.statusPollInterval = statusPollInterval;
        return e;
    }

    // A start of the companion: a new controller, started and run until its start-up
    // reconciliation is over.
    bool startCompanion() {
        controller.reset();
        defaults->buildWrites = 0;
        controller = std::make_unique<ServiceController>(environment());
        controller->start();
        return QTest::qWaitFor([this] { return defaults->buildWrites > 0; }, 90000);
    }

    static bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return false;
        file.close();
        return !executable || file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }

    QString plistPath() const {
        return env.home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist");
    }
    QString dataDir() const { return env.home + QStringLiteral("/Library/Application Support/Astrelo"); }
    QString serviceTarget() const { return QStringLiteral("gui/%1/com.astrelo.app").arg(::getuid()); }

    ProcessResult launchctlRun(const QStringList& arguments) const {
        QProcess process;
        process.start(launchctl, arguments);
        if (!process.waitForFinished(30000))
            return {QString(), -1};
        return {QString::fromUtf8(process.readAllStandardOutput()), process.exitCode()};
    }
    // The server's process id as launchd lists it; 0 when none runs.
    qint64 agentPid() const {
        const ProcessResult list = launchctlRun({QStringLiteral("list"), QStringLiteral("com.astrelo.app")});
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("\"PID\" = (\\d+);")).match(list.output);
        return list.status == 0 && match.hasMatch() ? match.captured(1).toLongLong() : 0;
    }

    // The server's update status on a port: the parsed answer, or nothing when it does not answer 200.
    static std::optional<QJsonObject> updateStatus(qint64 port) {
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/meta/update").arg(port)));
        request.setTransferTimeout(2000);
        QNetworkReply* reply = network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError ||
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return std::nullopt;
        return QJsonDocument::fromJson(reply->readAll()).object();
    }
    static bool answers(qint64 port, int timeoutMs = 20000) {
        return QTest::qWaitFor([port] { return updateStatus(port).has_value(); }, timeoutMs);
    }
    static bool fallsSilent(qint64 port, int timeoutMs = 20000) {
        return QTest::qWaitFor([port] { return !updateStatus(port).has_value(); }, timeoutMs);
    }
    static qint64 freePort() { return astrelo::testsupport::unusedTestPort(); }

    TestEnvironment env;
    qint64 port = 8080; // the agent's port until the first port change
    std::chrono::milliseconds statusPollInterval{3000}; // of the companions it starts
    std::shared_ptr<WatchedDefaults> defaults = std::make_shared<WatchedDefaults>();
    std::unique_ptr<ServiceController> controller;
    QString appDir;
    QString launchctl;
    QString companion;
    bool copied = false;
};
