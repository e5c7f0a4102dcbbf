#pragma once

#include "platform/CompanionEnvironment.h"
#include "platform/LoopStop.h"
#include "service/ServiceState.h"

#include <QCoroTask>
#include <memory>

class ServiceParts;

// The companion's one model object: the published state of the server's launch agent (see
// ServiceState) and the operations the panel runs on it. Built, it has read the address and
// whether the agent is installed, and watches the agent's property list; start() begins the
// start-up reconciliation and the status poll. All of it lives on the main thread; operations
// suspend, never block, and report only through the published state.
class ServiceController : public ServiceState {
    Q_OBJECT
public:
    explicit ServiceController(CompanionEnvironment environment, QObject* parent = nullptr);
    ~ServiceController() override;

    // Starts the start-up reconciliation, then the status poll. Once; later calls do nothing.
    void start();

    const CompanionEnvironment& environment() const { return m_env; }
    // The HTTP port in the agent's property list, read now; 8080 without one.
    qint64 readAgentPort() const;

    // The panel's operations. Tasks that nothing needs to await: each runs to its end.
    QCoro::Task<void> startService();
    QCoro::Task<void> stopService();
    QCoro::Task<void> changePort(qint64 port);
    QCoro::Task<void> uninstallService();
    // May ask for a program in a modal open panel; the install then runs on its own.
    void setUpService();
    QCoro::Task<void> setStartAtLogin(bool wanted);
    QCoro::Task<void> showDiagnosticsReport();

private:
    QCoro::Task<void> pollLoop();

    CompanionEnvironment m_env;
    std::unique_ptr<ServiceParts> m_parts;
    LoopStop m_pollStop; // shared with the poll loop, which the destructor wakes and ends
    bool m_started = false;
};
