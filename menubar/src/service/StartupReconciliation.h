#pragma once

#include "service/LaunchFacts.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class AgentControl;
class ServiceSetup;
class ServiceState;
class UserDefaults;

// Once at every start of the companion, brings the agent in line with the companion now running:
// installs the server in the app folder when there is no agent, moves an agent off the old
// install location onto a newer server there, and restarts the server after an update.
class StartupReconciliation : public QObject {
    Q_OBJECT
public:
    StartupReconciliation(ServiceState& state, AgentControl& control, ServiceSetup& setup, LaunchFacts facts,
                          std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

    // Gathers the facts, decides, carries the decision out and records the companion's build.
    QCoro::Task<void> reconcileAtLaunch();
    // Points the agent at another program, keeping its other settings, and leaves it running or
    // stopped as it was.
    QCoro::Task<void> moveToBundledServer(QString programPath);
    // Restarts an active agent in place, falling back to a stop and a start. A restart that runs
    // another program than `appServer` (when given) is not logged as one after an update.
    QCoro::Task<void> restartServiceAfterUpdate(std::optional<QString> appServer = std::nullopt);

private:
    ServiceState& m_state;
    AgentControl& m_control;
    ServiceSetup& m_setup;
    LaunchFacts m_facts;
    std::shared_ptr<UserDefaults> m_defaults;
};
