#pragma once

#include "platform/Pause.h"
#include "service/AgentLaunchctl.h"
#include "service/AgentListing.h"
#include "service/AgentPlist.h"

#include <QCoroTask>
#include <QObject>
#include <optional>

class ServiceState;

// Loads, starts and stops the agent in launchd, changes its port and refreshes what the state
// shows of it. Every outcome is reported through the published state; nothing is thrown. Each
// run suspends while launchctl runs and ends early when this object goes.
class AgentControl : public QObject {
    Q_OBJECT
public:
    AgentControl(ServiceState& state, AgentLaunchctl launchctl, AgentPlist plist, Pause pause,
                 QObject* parent = nullptr);

    const AgentLaunchctl& launchctl() const { return m_launchctl; }
    const AgentPlist& plist() const { return m_plist; }

    // Publishes whether the agent runs, its RunAtLoad and the port of the job launchd holds, all
    // read at the same time; a local address follows that port.
    QCoro::Task<void> refreshStatus();
    // refreshStatus, and when launchd holds the job without a process although it ran, why it
    // stopped (as a start says why it failed): in lastError, unless an operation's error is there,
    // and in the log once for each stop. For the status poll, when no operation runs, and the
    // start-up: the server may have stopped when nobody asked it to.
    QCoro::Task<void> checkStatus();
    // A local server address follows the port the server runs on: that of the job launchd holds,
    // else the one in the property list, read now.
    void followAgentPort();
    // The property list changed behind the companion's back.
    void plistChanged();

    // enable, then bootstrap, up to 20 attempts 500 ms apart, each followed by a kickstart when
    // the job is loaded without a process; then up to 40 checks, 250 ms apart, for a process.
    // lastError says why when there is none.
    QCoro::Task<void> startService();
    // bootout, then up to 60 checks, 250 ms apart, until launchd no longer lists the agent.
    QCoro::Task<void> stopService();
    // Writes the port into the property list; a running server is stopped and started on it, and
    // a job launchd holds without a process is let go, so that the next start loads the new port.
    // A property list that cannot be read or written back is reported, and nothing else happens.
    QCoro::Task<void> changePort(qint64 port);

    // stopService, then, while the old process is still there, more checks until launchd's own
    // kill deadline has passed. False, with lastError set, when the agent outlasts it: the caller
    // must not start then.
    QCoro::Task<bool> stopUntilGone();
    // stopUntilGone, then startService only once the old job has gone: launchd would take a job
    // still loaded for the new one, with its old program and port. False when it had not gone.
    QCoro::Task<bool> startOnceStopped();

    enum class PauseOrder { beforeEachCheck, afterEachMiss };
    // Runs "list" up to 40 times, 250 ms apart, publishing isRunning from each answer, until the
    // agent is listed with a process. Gives the last answer; nothing when this object went away.
    QCoro::Task<std::optional<AgentListing>> waitUntilRunning(PauseOrder order);

private:
    QCoro::Task<void> refresh(bool explainStop);
    // stopService; true when the agent had left launchd's list within its checks.
    QCoro::Task<bool> stopAgent();
    // Runs "list" up to `checks` times, 250 ms apart, until the agent is no longer listed. True
    // when it has gone, false when it was still there; nothing when this object went away.
    QCoro::Task<std::optional<bool>> listUntilGone(int checks);
    // Why a started agent has no process, in lastError and the log.
    QCoro::Task<void> reportNoProcess(AgentListing lastListing);
    // Why the server ended, as ServerExit words it from its wait status and last error line.
    QCoro::Task<std::optional<QString>> exitText(std::optional<qint64> waitStatus);

    ServiceState& m_state;
    AgentLaunchctl m_launchctl;
    AgentPlist m_plist;
    Pause m_pause;
    // The last stop of a loaded job seen (its runs and wait status), reported or not: each is
    // logged once.
    std::optional<std::pair<qint64, qint64>> m_seenStop;
};
