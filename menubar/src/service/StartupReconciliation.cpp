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
    const ServicePolicy::LaunchState state = m_facts.gatherLaunchState(m_state.isPlistInstalled());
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
    case ServicePolicy::LaunchDecision::restartAfterUpdate:
        co_await restartServiceAfterUpdate();
        break;
    case ServicePolicy::LaunchDecision::nothing:
        co_await m_control.refreshStatus();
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
    bool gone = true;
    if (status.loaded) {
        gone = co_await m_control.stopUntilGone();
        if (!self)
            co_return;
    }
    serviceLogger().info(QStringLiteral("Moving the LaunchAgent to the bundled server"));
    // The start below begins by emptying lastError; what went wrong before it must still show.
    QString moveError = gone ? QString() : m_state.lastError();
    try {
        m_control.plist().writeAgentPlist(programPath);
    } catch (const PlatformError& error) {
        const QString cause = error.localizedDescription();
        serviceLogger().error(QStringLiteral("Moving the LaunchAgent failed: %1").arg(cause));
        moveError = moveError.isEmpty() ? cause : moveError + u'\n' + cause;
        m_state.setLastError(moveError);
    }
    if (status.active && gone) {
        co_await m_control.startService();
        if (!self)
            co_return;
        if (!moveError.isEmpty())
            m_state.setLastError(m_state.lastError().isEmpty() ? moveError
                                                               : moveError + u'\n' + m_state.lastError());
    } else if (gone) {
        // A stop that failed has refreshed already; again, it would clear the error it set.
        co_await m_control.refreshStatus();
    }
}

QCoro::Task<void> StartupReconciliation::restartServiceAfterUpdate() {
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
    if (m_state.isRunning() && oldOneGone)
        serviceLogger().info(QStringLiteral("Service restarted after update"));
    else
        serviceLogger().error(
            QStringLiteral("Post-update service restart failed: %1").arg(m_state.lastError()));
}
