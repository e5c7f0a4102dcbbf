#include "service/AgentControl.h"

#include "platform/LogTail.h"
#include "platform/PlatformError.h"
#include "platform/UnifiedLog.h"
#include "service/ServerExit.h"
#include "service/ServiceState.h"

#include <QPointer>
#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr int stopCheckLimit = 60;
constexpr int startAttemptLimit = 20;
constexpr int listWaitLimit = 40; // after a start or a restart
constexpr auto checkPause = 250ms;
// launchd kills a job's process 20 s after bootout asked it to stop; the checks of a stop that
// must end before a start cover that, and 2 s more for launchd to let go of the job.
constexpr int killDeadlineChecks = 88;
constexpr auto attemptPause = 500ms;

} // namespace

AgentControl::AgentControl(ServiceState& state, AgentLaunchctl launchctl, AgentPlist plist, Pause pause,
                           QObject* parent)
    : QObject(parent), m_state(state), m_launchctl(std::move(launchctl)), m_plist(std::move(plist)),
      m_pause(std::move(pause)) {}

QCoro::Task<void> AgentControl::refreshStatus() {
    return refresh(false);
}

QCoro::Task<void> AgentControl::checkStatus() {
    return refresh(true);
}

QCoro::Task<void> AgentControl::refresh(bool explainStop) {
    QPointer<AgentControl> self(this);
    // Both checks start before either is awaited.
    QCoro::Task<AgentListing> listing = m_launchctl.list();
    const bool runAtLoad = m_plist.readRunAtLoad();
    const AgentListing listed = co_await std::move(listing);
    if (!self)
        co_return;
    // What launchd was given, not what the file says by now: that is where the server listens.
    std::optional<AgentJob> job;
    if (listed.loaded) {
        job = co_await m_launchctl.print();
        if (!self)
            co_return;
    }
    m_state.applyStatus(listed.running, runAtLoad, job ? job->port() : std::nullopt);
    followAgentPort();

    if (!listed.loaded || listed.running || !job || job->running || !job->lastWaitStatus)
        co_return;
    // Held without a process, after it ran: the server stopped, and no one unloaded it.
    const std::pair<qint64, qint64> stop{job->runs, *job->lastWaitStatus};
    const bool seen = m_seenStop == stop;
    m_seenStop = stop;
    // An operation reports its own outcome; the error shown stays while it is the one of this stop.
    if (!explainStop || (seen && !m_state.lastError().isEmpty()))
        co_return;
    const std::optional<QString> why = co_await exitText(job->lastWaitStatus);
    if (!self || !why)
        co_return;
    if (m_state.lastError().isEmpty() || m_state.lastErrorLasts() == ErrorLasts::whileNotRunning)
        m_state.setLastError(*why, ErrorLasts::whileNotRunning);
    if (!seen) {
        const ServerExit exit{job->lastWaitStatus, QString()};
        serviceLogger().error(
            QStringLiteral("Service stopped unexpectedly (code %1): %2").arg(exit.exitCode()).arg(*why));
    }
}

void AgentControl::followAgentPort() {
    m_state.followPort(m_state.loadedPort().value_or(m_plist.readAgentPort()));
}

void AgentControl::plistChanged() {
    followAgentPort();
    m_state.notePlistChanged();
}

QCoro::Task<void> AgentControl::stopService() {
    co_await stopAgent();
}

QCoro::Task<bool> AgentControl::stopAgent() {
    QPointer<AgentControl> self(this);
    m_state.setIsWorking(true);
    const QStringList bootoutArguments = m_launchctl.commands().bootout();
    co_await m_launchctl.runLaunchctl(bootoutArguments);
    if (!self)
        co_return false;
    const std::optional<bool> gone = co_await listUntilGone(stopCheckLimit);
    if (!gone)
        co_return false;
    serviceLogger().info(QStringLiteral("Service stopped via bootout"));
    co_await refreshStatus();
    if (!self)
        co_return false;
    m_state.setIsWorking(false);
    co_return *gone;
}

QCoro::Task<std::optional<bool>> AgentControl::listUntilGone(int checks) {
    QPointer<AgentControl> self(this);
    for (int check = 1; check <= checks; ++check) {
        const AgentListing listing = co_await m_launchctl.list();
        if (!self)
            co_return std::nullopt;
        if (!listing.loaded)
            co_return true;
        co_await m_pause(checkPause);
        if (!self)
            co_return std::nullopt;
    }
    co_return false;
}

QCoro::Task<bool> AgentControl::stopUntilGone() {
    QPointer<AgentControl> self(this);
    if (co_await stopAgent())
        co_return true;
    if (!self)
        co_return false;
    // bootout returns before the process has exited, and launchd kills a process that ignores
    // SIGTERM only at its exit deadline, later than the stop's own checks end. A start before
    // then would find the old job still loaded and take it for the new one.
    m_state.setIsWorking(true);
    const std::optional<bool> gone = co_await listUntilGone(killDeadlineChecks - stopCheckLimit);
    if (!gone)
        co_return false;
    if (!*gone) {
        m_state.setLastError(
            QStringLiteral("The server did not stop within %1 seconds, so it was not started again. "
                           "Use Start Service once it has stopped.")
                .arg(killDeadlineChecks * checkPause.count() / 1000),
            ErrorLasts::untilUserActs);
        serviceLogger().error(QStringLiteral("Service did not stop: %1").arg(m_state.lastError()));
    }
    co_await refreshStatus();
    if (!self)
        co_return false;
    m_state.setIsWorking(false);
    co_return *gone;
}

QCoro::Task<bool> AgentControl::startOnceStopped() {
    QPointer<AgentControl> self(this);
    const bool gone = co_await stopUntilGone();
    if (self && gone)
        co_await startService();
    co_return gone;
}

QCoro::Task<void> AgentControl::startService() {
    QPointer<AgentControl> self(this);
    m_state.setIsWorking(true);
    m_state.setLastError(QString());
    const AgentCommands commands = m_launchctl.commands();
    const QStringList enableArguments = commands.enable();
    const QStringList bootstrapArguments = commands.bootstrap(m_plist.agentPlistPath());
    const QStringList kickstartArguments = commands.kickstart();
    co_await m_launchctl.runLaunchctl(enableArguments);
    if (!self)
        co_return;

    bool started = false;
    ProcessResult bootstrap;
    for (int attempt = 1; attempt <= startAttemptLimit && !started; ++attempt) {
        bootstrap = co_await m_launchctl.run(bootstrapArguments);
        if (!self)
            co_return;
        // Loaded is not started: a job loaded without start at load, or one still loaded whose
        // server has exited, has no process until a kickstart.
        bool needsKickstart = false;
        if (bootstrap.status == 0) {
            needsKickstart = !m_plist.readRunAtLoad();
        } else {
            const AgentListing listing = co_await m_launchctl.list();
            if (!self)
                co_return;
            needsKickstart = !listing.running;
        }
        started = !needsKickstart;
        if (needsKickstart) {
            const ProcessResult kickstart = co_await m_launchctl.run(kickstartArguments);
            if (!self)
                co_return;
            started = kickstart.status == 0;
        }
        if (!started && attempt < startAttemptLimit) {
            co_await m_pause(attemptPause);
            if (!self)
                co_return;
        }
    }

    if (started) {
        serviceLogger().info(QStringLiteral("Service bootstrapped on port %1").arg(m_plist.readAgentPort()));
    } else {
        m_state.setLastError(!bootstrap.output.isEmpty()
                                 ? bootstrap.output
                                 : QStringLiteral("launchctl exited with code %1").arg(bootstrap.status),
                             ErrorLasts::whileNotRunning);
        serviceLogger().error(QStringLiteral("Service failed to start (code %1): %2")
                                  .arg(bootstrap.status)
                                  .arg(m_state.lastError()));
    }

    const std::optional<AgentListing> lastListing = co_await waitUntilRunning(PauseOrder::beforeEachCheck);
    if (!lastListing)
        co_return;

    co_await refreshStatus();
    if (!self)
        co_return;
    if (m_state.isRunning()) {
        m_state.setLastError(QString());
    } else if (started) {
        // Loaded and started, yet no process: the server itself gave up.
        co_await reportNoProcess(*lastListing);
        if (!self)
            co_return;
    }
    m_state.setIsWorking(false);
}

QCoro::Task<void> AgentControl::reportNoProcess(AgentListing lastListing) {
    QPointer<AgentControl> self(this);
    const std::optional<QString> why = co_await exitText(lastListing.lastExitStatus);
    if (!self || !why)
        co_return;
    m_state.setLastError(*why, ErrorLasts::whileNotRunning);
    const ServerExit exit{lastListing.lastExitStatus, QString()};
    serviceLogger().error(
        QStringLiteral("Service failed to start (code %1): %2").arg(exit.exitCode()).arg(m_state.lastError()));
}

QCoro::Task<std::optional<QString>> AgentControl::exitText(std::optional<qint64> waitStatus) {
    QPointer<AgentControl> self(this);
    // Off the event loop, and only from a regular file: the path is the agent's to name.
    const QStringList errorLog{m_plist.standardErrorPath()};
    LogTailLimits lastLines;
    lastLines.lineFeeds = 2;
    lastLines.maxBytes = 4096;
    const QList<std::optional<QByteArray>> tails = co_await readLogTails(errorLog, lastLines);
    if (!self)
        co_return std::nullopt;
    co_return ServerExit{waitStatus, ServerExit::lastLogLine(tails.value(0).value_or(QByteArray()))}.text();
}

QCoro::Task<std::optional<AgentListing>> AgentControl::waitUntilRunning(PauseOrder order) {
    QPointer<AgentControl> self(this);
    AgentListing listing;
    for (int check = 1; check <= listWaitLimit; ++check) {
        if (order == PauseOrder::beforeEachCheck) {
            co_await m_pause(checkPause);
            if (!self)
                co_return std::nullopt;
        }
        listing = co_await m_launchctl.list();
        if (!self)
            co_return std::nullopt;
        m_state.setIsRunning(listing.running);
        if (listing.running)
            break;
        if (order == PauseOrder::afterEachMiss) {
            co_await m_pause(checkPause);
            if (!self)
                co_return std::nullopt;
        }
    }
    co_return listing;
}

QCoro::Task<void> AgentControl::changePort(qint64 port) {
    if (!m_state.isPlistInstalled())
        co_return;
    try {
        m_plist.rewrite([port](PropertyList::Dictionary& plist) {
            const QString environmentKey = QStringLiteral("EnvironmentVariables");
            std::optional<PropertyList::Dictionary> environment = plist.dictionary(environmentKey);
            if (!environment)
                environment = plist.setEmptyDictionary(environmentKey);
            environment->setText(QStringLiteral("PORT"), QString::number(port));
        });
    } catch (const PlatformError& error) {
        // The server keeps running as it was, on the port it had.
        m_state.setLastError(error.localizedDescription(), ErrorLasts::untilUserActs);
        serviceLogger().error(QStringLiteral("Port change to %1 failed: %2").arg(port).arg(m_state.lastError()));
        co_return;
    }

    serviceLogger().info(QStringLiteral("Port changed to %1").arg(port));
    followAgentPort();
    QPointer<AgentControl> self(this);
    if (!m_state.isRunning()) {
        // launchd keeps the definition it loaded: a job it still holds without a process would
        // come back on the old port at the next start. Let it drop the job, so that the next
        // start loads the file as it is now.
        const AgentListing listing = co_await m_launchctl.list();
        if (!self || !listing.loaded)
            co_return;
        if (!listing.running) {
            co_await stopUntilGone();
            co_return;
        }
    }
    co_await startOnceStopped();
}
