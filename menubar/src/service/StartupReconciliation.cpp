#include "service/StartupReconciliation.h"

#include "platform/PlatformError.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"
#include "service/AgentControl.h"
#include "service/ServiceSetup.h"
#include "service/ServiceState.h"

#include <QPointer>

StartupReconciliation::StartupReconciliation(ServiceState& state, AgentControl& control, ServiceSetup& setup,
                                             LaunchFacts facts, std::shared_ptr<UserDefaults> defaults,
                                             QObject* parent)
    : QObject(parent), m_state(state), m_control(control), m_setup(setup), m_facts(std::move(facts)),
      m_defaults(std::move(defaults)) {}

QCoro::Task<void> StartupReconciliation::reconcileAtLaunch() {
    QPointer<StartupReconciliation> self(this);
    // A write cut short by a kill left its temporary file beside the agent.
    m_control.plist().removeLeftovers();
    // What launchd runs, which the file may no longer say.
    const std::optional<AgentJob> loaded = co_await m_control.launchctl().print();
    if (!self)
        co_return;
    const ServicePolicy::LaunchState state = m_facts.gatherLaunchState(m_state.isPlistInstalled(), loaded);
    switch (ServicePolicy::decide(state)) {
    case ServicePolicy::LaunchDecision::installBundled:
        try {
            co_await m_setup.installService(*state.bundledBinary);
        } catch (const std::exception&) {
            // The next start finds no agent and tries again.
        }
        break;
    case ServicePolicy::LaunchDecision::moveToBundled:
        co_await moveToBundledServer(*state.bundledBinary);
        break;
    case ServicePolicy::LaunchDecision::restartAfterUpdate: {
        // A named value: GCC destroys a temporary argument of a co_await expression twice.
        std::optional<QString> appServer;
        if (state.bundledInApp)
            appServer = state.bundledBinary;
        co_await restartServiceAfterUpdate(appServer);
        break;
    }
    case ServicePolicy::LaunchDecision::reloadAgent:
        serviceLogger().info(QStringLiteral("Restarting the service: launchd runs port %1 of %2, its property list "
                                            "names port %3 of %4")
                                 .arg(state.loadedPort ? QString::number(*state.loadedPort) : QStringLiteral("?"),
                                      state.loadedProgram.value_or(QStringLiteral("?")))
                                 .arg(state.filePort)
                                 .arg(state.programPath.value_or(QStringLiteral("?"))));
        co_await m_control.startOnceStopped();
        break;
    case ServicePolicy::LaunchDecision::nothing:
        // A server that stopped before the companion started (at login, say) shows why.
        co_await m_control.checkStatus();
        break;
    }
    if (!self)
        co_return;
    // Whatever the decision led to, also an install that failed.
    m_defaults->setString(LaunchFacts::serviceBuildKey, state.appBuild);
}

QCoro::Task<void> StartupReconciliation::moveToBundledServer(QString programPath) {
    QPointer<StartupReconciliation> self(this);
    const AgentStatus status = co_await m_control.launchctl().queryAgentStatus(m_control.plist());
    if (!self)
        co_return;
    serviceLogger().info(QStringLiteral("Moving the LaunchAgent to the bundled server"));
    // Written before the old server is stopped: launchd keeps the definition it loaded until the
    // stop, so a write that fails leaves the old server running, untouched, and says so.
    bool written = true;
    try {
        m_control.plist().writeAgentPlist(programPath);
    } catch (const PlatformError& error) {
        written = false;
        m_state.setLastError(error.localizedDescription() +
                                 QStringLiteral(" The service still runs its old server, not %1.").arg(programPath),
                             ErrorLasts::untilUserActs);
        serviceLogger().error(QStringLiteral("Moving the LaunchAgent failed: %1").arg(m_state.lastError()));
    }
    if (!written) {
        co_await m_control.refreshStatus();
        co_return;
    }
    bool gone = true;
    if (status.loaded) {
        gone = co_await m_control.stopUntilGone();
        if (!self)
            co_return;
    }
    if (status.active && gone)
        co_await m_control.startService();
    else if (gone)
        // A stop that failed has refreshed already, and its error stays.
        co_await m_control.refreshStatus();
}

QCoro::Task<void> StartupReconciliation::restartServiceAfterUpdate(std::optional<QString> appServer) {
    QPointer<StartupReconciliation> self(this);
    const AgentStatus status = co_await m_control.launchctl().queryAgentStatus(m_control.plist());
    if (!self)
        co_return;
    if (!status.active) {
        co_await m_control.refreshStatus();
        co_return;
    }
    m_state.setIsWorking(true);
    m_state.setLastError(QString());
    const QStringList restartArguments = m_control.launchctl().commands().restart();
    const ProcessResult kickstart = co_await m_control.launchctl().run(restartArguments);
    if (!self)
        co_return;
    if (kickstart.status == 0 &&
        !co_await m_control.waitUntilRunning(AgentControl::PauseOrder::afterEachMiss))
        co_return;
    if (!self)
        co_return;
    m_state.setIsWorking(false);
    // An old process that never went still runs, but it is not the restarted server.
    bool oldOneGone = true;
    if (kickstart.status != 0 || !m_state.isRunning()) {
        oldOneGone = co_await m_control.startOnceStopped();
        if (!self)
            co_return;
    }
    if (m_state.isRunning() && oldOneGone && appServer) {
        // Only a restart that runs this app's server is one after its update.
        const std::optional<AgentJob> job = co_await m_control.launchctl().print();
        if (!self)
            co_return;
        if (job && !job->program.isEmpty() && job->program != *appServer) {
            serviceLogger().info(QStringLiteral("Service restarted; it runs %1, not this app's server %2")
                                     .arg(job->program, *appServer));
            co_return;
        }
    }
    if (m_state.isRunning() && oldOneGone)
        serviceLogger().info(QStringLiteral("Service restarted after update"));
    else
        serviceLogger().error(
            QStringLiteral("Post-update service restart failed: %1").arg(m_state.lastError()));
}
