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
    } catch (const PlatformError& error) {
        setLastError(error.localizedDescription());
        serviceLogger().error(QStringLiteral("Service install failed: %1").arg(lastError()));
        setIsWorking(false);
        throw;
    }
    m_env.defaults->setBool(serviceRemovedByUserKey, false);
    setIsPlistInstalled(true);
    followAgentPort();
    startWatchingPlist();
    if (m_env.loginItem)
        m_env.loginItem->registerApp();
    // launchd keeps the program of the job it loaded: an agent still loaded from before (an app
    // folder since moved) must be gone before the bootstrap reads the new property list.
    const bool loaded = co_await isAgentLoaded();
    if (!self)
        co_return;
    if (loaded)
        co_await startOnceStopped();
    else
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
    bool gone = true;
    if (status.loaded) {
        gone = co_await stopUntilGone();
        if (!self)
            co_return;
    }
    serviceLogger().info(QStringLiteral("Moving the LaunchAgent to the bundled server"));
    // The start below begins by emptying lastError; what went wrong before it must still show.
    QString moveError = gone ? QString() : lastError();
    try {
        writeAgentPlist(programPath);
    } catch (const PlatformError& error) {
        const QString cause = error.localizedDescription();
        serviceLogger().error(QStringLiteral("Moving the LaunchAgent failed: %1").arg(cause));
        moveError = moveError.isEmpty() ? cause : moveError + u'\n' + cause;
        setLastError(moveError);
    }
    if (status.active && gone) {
        co_await startService();
        if (!self)
            co_return;
        if (!moveError.isEmpty())
            setLastError(lastError().isEmpty() ? moveError : moveError + u'\n' + lastError());
    } else if (gone) {
        // A stop that failed has refreshed already; again, it would clear the error it set.
        co_await refreshStatus();
    }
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
    if (kickstart.status == 0 && !co_await waitUntilRunning(PauseOrder::afterEachMiss))
        co_return;
    setIsWorking(false);
    // An old process that never went still runs, but it is not the restarted server.
    bool oldOneGone = true;
    if (kickstart.status != 0 || !isRunning()) {
        oldOneGone = co_await startOnceStopped();
        if (!self)
            co_return;
    }
    if (isRunning() && oldOneGone)
        serviceLogger().info(QStringLiteral("Service restarted after update"));
    else
        serviceLogger().error(QStringLiteral("Post-update service restart failed: %1").arg(lastError()));
}
