#include "service/ServiceController.h"

#include "platform/Detached.h"
#include "service/ServiceParts.h"

#include <QPointer>

ServiceController::ServiceController(CompanionEnvironment environment, QObject* parent)
    : ServiceState(environment.defaults, parent), m_env(std::move(environment)),
      m_parts(std::make_unique<ServiceParts>(*this, m_env)) {
    m_parts->loadAgentState();
}

ServiceController::~ServiceController() {
    m_pollStop.stop();
}

void ServiceController::start() {
    if (m_started)
        return;
    m_started = true;
    // The reconciliation keeps running on its own; it ends early only if the controller goes.
    runDetached(m_parts->operations.run([this] { return m_parts->reconciliation.reconcileAtLaunch(); }));
    runDetached(pollLoop());
}

QCoro::Task<void> ServiceController::pollLoop() {
    const LoopStop stop = m_pollStop;
    const std::chrono::milliseconds interval = m_env.statusPollInterval;
    QPointer<ServiceController> self(this);
    // A round that finds an operation under way leaves the state to it: the operation refreshes
    // at its end, and a server it stops on purpose did not stop unexpectedly.
    while (co_await stop.sleep(interval) && self) {
        if (self->m_parts->operations.isBusy())
            continue;
        ServiceParts& parts = *self->m_parts;
        co_await parts.operations.run([&parts] { return parts.control.checkStatus(); },
                                      OperationQueue::Holds::nothing);
    }
}

qint64 ServiceController::readAgentPort() const {
    return m_parts->plist.readAgentPort();
}

QCoro::Task<void> ServiceController::startService() {
    return m_parts->operations.run([this] { return m_parts->control.startService(); });
}

QCoro::Task<void> ServiceController::stopService() {
    return m_parts->operations.run([this] { return m_parts->control.stopService(); });
}

QCoro::Task<void> ServiceController::changePort(qint64 port) {
    return m_parts->operations.run([this, port] { return m_parts->control.changePort(port); });
}

QCoro::Task<void> ServiceController::uninstallService() {
    return m_parts->operations.run([this] { return m_parts->setup.uninstallService(); });
}

void ServiceController::setUpService() {
    // The chosen file goes into the agent unexamined; an install that fails is dropped.
    if (const std::optional<QString> program = m_parts->setup.programToSetUp())
        runDetached(m_parts->operations.run([this, program = *program] { return m_parts->setup.installService(program); }));
}

QCoro::Task<void> ServiceController::setStartAtLogin(bool wanted) {
    return m_parts->operations.run([this, wanted] { return m_parts->setup.setStartAtLogin(wanted); });
}

QCoro::Task<void> ServiceController::showDiagnosticsReport() {
    return m_parts->diagnostics.showDiagnosticsReport();
}
