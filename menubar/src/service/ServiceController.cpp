#include "service/ServiceController.h"

#include "platform/Detached.h"

#include <QPointer>

ServiceController::ServiceController(CompanionEnvironment environment, QObject* parent)
    : ServiceState(environment.defaults, parent), m_env(std::move(environment)), m_parts(*this, m_env) {
    m_parts.loadAgentState();
}

ServiceController::~ServiceController() {
    m_pollStop.stop();
}

void ServiceController::start() {
    if (m_started)
        return;
    m_started = true;
    // The reconciliation keeps running on its own; it ends early only if the controller goes.
    runDetached(m_parts.reconciliation.reconcileAtLaunch());
    runDetached(pollLoop());
}

QCoro::Task<void> ServiceController::pollLoop() {
    const LoopStop stop = m_pollStop;
    const std::chrono::milliseconds interval = m_env.statusPollInterval;
    QPointer<ServiceController> self(this);
    while (co_await stop.sleep(interval) && self)
        co_await self->m_parts.control.refreshStatus();
}
