#include "platform/LoginItem.h"
#include "platform/PlatformError.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"
#include "service/AgentCommands.h"
#include "service/ServiceController.h"

#include <QPointer>

QCoro::Task<void> ServiceController::reconcileAtLaunch() {
    // The controller lives as long as the process; the guard only keeps a test that drops it early safe.
    QPointer<ServiceController> self(this);
    const ServicePolicy::LaunchState state = gatherLaunchState();
    switch (ServicePolicy::decide(state)) {
    case ServicePolicy::LaunchDecision::installBundled:
        try {
            co_await installService(*state.bundledBinary);
        } catch (const std::exception&) {
            // The next start finds no agent and tries again.
        }
        break;
    case ServicePolicy::LaunchDecision::moveToBundled:
        co_await moveToBundledServer(*state.bundledBinary);
        break;
    case ServicePolicy::LaunchDecision::restartAfterUpdate:
        co_await restartServiceAfterUpdate();
        break;
    case ServicePolicy::LaunchDecision::nothing:
        co_await refreshStatus();
        break;
    }
    if (!self)
        co_return;
    m_env.defaults->setString(serviceBuildKey, state.appBuild);
}

QCoro::Task<void> ServiceController::installService(QString programPath) {
    QPointer<ServiceController> self(this);
    setIsWorking(true);
    setLastError(QString());
    serviceLogger().info(QStringLiteral("Installing service: %1").arg(programPath));
    try {
        writeAgentPlist(programPath);
    } catch (const PlatformError&) {
        setIsWorking(false);
        throw;
    }
    m_env.defaults->setBool(serviceRemovedByUserKey, false);
    setIsPlistInstalled(true);
    followAgentPort();
    startWatchingPlist();
    if (m_env.loginItem)
        m_env.loginItem->registerApp();
    co_await startService();
    if (!self)
        co_return;
    setIsWorking(false);
}

QCoro::Task<void> ServiceController::moveToBundledServer(QString programPath) {
    QPointer<ServiceController> self(this);
    const AgentStatus status = co_await queryAgentStatus();
    if (!self)
        co_return;
    if (status.loaded) {
        co_await stopService();
        if (!self)
            co_return;
    }
    serviceLogger().info(QStringLiteral("Moving the LaunchAgent to the bundled server"));
    try {
        writeAgentPlist(programPath);
    } catch (const PlatformError& error) {
        setLastError(error.localizedDescription());
    }
    if (status.active)
        co_await startService();
    else
        co_await refreshStatus();
}

QCoro::Task<void> ServiceController::restartServiceAfterUpdate() {
    QPointer<ServiceController> self(this);
    const AgentStatus status = co_await queryAgentStatus();
    if (!self)
        co_return;
    if (!status.active) {
        co_await refreshStatus();
        co_return;
    }
    setIsWorking(true);
    setLastError(QString());
    const QStringList restartArguments = AgentCommands::restart(serviceTarget(currentUserId()));
    const ProcessResult kickstart = co_await runProcess(launchctlPath(), restartArguments, commandTimeout);
    if (!self)
        co_return;
    if (kickstart.status == 0 && !co_await waitUntilListed(PauseOrder::afterEachMiss))
        co_return;
    setIsWorking(false);
    if (kickstart.status != 0 || !isRunning()) {
        co_await stopService();
        if (!self)
            co_return;
        co_await startService();
        if (!self)
            co_return;
    }
    if (isRunning())
        serviceLogger().info(QStringLiteral("Service restarted after update"));
    else
        serviceLogger().error(QStringLiteral("Post-update service restart failed: %1").arg(lastError()));
}
