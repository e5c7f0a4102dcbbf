#include "service/ServiceController.h"

#include "platform/Detached.h"
#include "platform/FileObjectWatcher.h"

#include <QFileInfo>
#include <QPointer>

ServiceController::ServiceController(CompanionEnvironment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)),
      m_agentPlistPath(m_env.homeDir + QStringLiteral("/Library/LaunchAgents/") + agentLabel +
                       QStringLiteral(".plist")),
      m_agentLogDir(m_env.homeDir + QStringLiteral("/Library/Logs/Astrelo")) {
    // The initial address is not saved: a stored text that failed validation stays stored until
    // the address is next assigned.
    m_serverURLString = initialServerURLString();
    emit serverURLStringChanged();
    emit stateChanged();

    setIsPlistInstalled(QFileInfo::exists(m_agentPlistPath));
    if (m_isPlistInstalled) {
        followAgentPort();
        startWatchingPlist();
    }

    // The reconciliation keeps the controller alive until it ends, as the app never destroys it.
    runDetached(reconcileAtLaunch());
    runDetached(pollLoop());
}

ServiceController::~ServiceController() {
    m_pollStop.stop();
    // The watcher goes with the controller; its descriptors close with it.
}

void ServiceController::setIsRunning(bool value) {
    m_isRunning = value;
    emit isRunningChanged();
    emit stateChanged();
}

void ServiceController::setStartAtLoginValue(bool value) {
    m_startAtLogin = value;
    emit startAtLoginChanged();
    emit stateChanged();
}

void ServiceController::setIsWorking(bool value) {
    m_isWorking = value;
    emit isWorkingChanged();
    emit stateChanged();
}

void ServiceController::setLastError(const QString& value) {
    m_lastError = value;
    emit lastErrorChanged();
    emit stateChanged();
}

void ServiceController::setIsPlistInstalled(bool value) {
    m_isPlistInstalled = value;
    emit isPlistInstalledChanged();
    emit stateChanged();
}

void ServiceController::setServerURLString(const QString& value) {
    m_serverURLString = value;
    saveServerURL();
    emit serverURLStringChanged();
    emit stateChanged();
}

QCoro::Task<void> ServiceController::refreshStatus() {
    QPointer<ServiceController> self(this);
    // Both checks start before either is awaited.
    QCoro::Task<bool> runningCheck = isAgentRunning();
    QCoro::Task<bool> runAtLoadCheck = readRunAtLoad();
    const bool running = co_await std::move(runningCheck);
    const bool runAtLoad = co_await std::move(runAtLoadCheck);
    if (!self)
        co_return;
    setIsRunning(running);
    setStartAtLoginValue(runAtLoad);
    // An operation in progress owns the error it may be about to report.
    if (running && !m_isWorking && !m_lastError.isEmpty())
        setLastError(QString());
}

QCoro::Task<void> ServiceController::pollLoop() {
    const LoopStop stop = m_pollStop;
    const std::chrono::milliseconds interval = m_env.statusPollInterval;
    QPointer<ServiceController> self(this);
    while (co_await stop.sleep(interval) && self)
        co_await self->refreshStatus();
}
