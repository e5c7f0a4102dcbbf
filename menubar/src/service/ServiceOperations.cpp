#include "platform/LogTail.h"
#include "platform/PropertyList.h"
#include "platform/UnifiedLog.h"
#include "service/AgentCommands.h"
#include "service/ServiceController.h"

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

QCoro::Task<void> ServiceController::stopService() {
    co_await stopAgent();
}

QCoro::Task<bool> ServiceController::stopAgent() {
    QPointer<ServiceController> self(this);
    setIsWorking(true);
    const QStringList bootoutArguments = AgentCommands::bootout(serviceTarget(currentUserId()));
    co_await runLaunchctl(bootoutArguments);
    if (!self)
        co_return false;
    const std::optional<bool> gone = co_await listUntilGone(stopCheckLimit);
    if (!gone)
        co_return false;
    serviceLogger().info(QStringLiteral("Service stopped via bootout"));
    co_await refreshStatus();
    if (!self)
        co_return false;
    setIsWorking(false);
    co_return *gone;
}

QCoro::Task<std::optional<bool>> ServiceController::listUntilGone(int checks) {
    QPointer<ServiceController> self(this);
    const QStringList listArguments = AgentCommands::list(agentLabel);
    for (int check = 1; check <= checks; ++check) {
        const ProcessResult list = co_await runProcess(launchctlPath(), listArguments, commandTimeout);
        if (!self)
            co_return std::nullopt;
        if (list.status != 0)
            co_return true;
        co_await m_env.pause(checkPause);
        if (!self)
            co_return std::nullopt;
    }
    co_return false;
}

QCoro::Task<bool> ServiceController::stopUntilGone() {
    QPointer<ServiceController> self(this);
    if (co_await stopAgent())
        co_return true;
    if (!self)
        co_return false;
    // bootout returns before the process has exited, and launchd kills a process that ignores
    // SIGTERM only at its exit deadline, later than the stop's own checks end. A start before
    // then would find the old job still loaded and take it for the new one.
    setIsWorking(true);
    const std::optional<bool> gone = co_await listUntilGone(killDeadlineChecks - stopCheckLimit);
    if (!gone)
        co_return false;
    if (!*gone) {
        setLastError(QStringLiteral("The server did not stop within %1 seconds, so it was not started again. "
                                    "Use Start Service once it has stopped.")
                         .arg(killDeadlineChecks * checkPause.count() / 1000));
        serviceLogger().error(QStringLiteral("Service did not stop: %1").arg(lastError()));
    }
    co_await refreshStatus();
    if (!self)
        co_return false;
    setIsWorking(false);
    co_return *gone;
}

QCoro::Task<bool> ServiceController::startOnceStopped() {
    QPointer<ServiceController> self(this);
    const bool gone = co_await stopUntilGone();
    if (self && gone)
        co_await startService();
    co_return gone;
}

namespace {

// Where the server writes its standard error: the log file its agent names.
QString serverErrorLogPath(const ServiceController& controller) {
    if (const auto plist = controller.readAgentPlist()) {
        const QVariant named = plist->value(QStringLiteral("StandardErrorPath"));
        if (PropertyList::isText(named))
            return named.toString();
    }
    return controller.agentLogDir() + QStringLiteral("/stderr.log");
}

} // namespace

QCoro::Task<void> ServiceController::startService() {
    QPointer<ServiceController> self(this);
    setIsWorking(true);
    setLastError(QString());
    const std::uint32_t uid = currentUserId();
    const QStringList enableArguments = AgentCommands::enable(serviceTarget(uid));
    const QStringList bootstrapArguments = AgentCommands::bootstrap(domainTarget(uid), agentPlistPath());
    const QStringList listArguments = AgentCommands::list(agentLabel);
    const QStringList kickstartArguments = AgentCommands::kickstart(serviceTarget(uid));
    co_await runLaunchctl(enableArguments);
    if (!self)
        co_return;

    bool started = false;
    ProcessResult bootstrap;
    for (int attempt = 1; attempt <= startAttemptLimit && !started; ++attempt) {
        bootstrap = co_await runProcess(launchctlPath(), bootstrapArguments, commandTimeout);
        if (!self)
            co_return;
        // Loaded is not started: a job loaded without start at load, or one still loaded whose
        // server has exited, has no process until a kickstart.
        bool needsKickstart = false;
        if (bootstrap.status == 0) {
            needsKickstart = !readRunAtLoadNow();
        } else {
            const ProcessResult list = co_await runProcess(launchctlPath(), listArguments, commandTimeout);
            if (!self)
                co_return;
            needsKickstart = !ServicePolicy::listedWithProcess(list.status, list.output);
        }
        started = !needsKickstart;
        if (needsKickstart) {
            const ProcessResult kickstart =
                co_await runProcess(launchctlPath(), kickstartArguments, commandTimeout);
            if (!self)
                co_return;
            started = kickstart.status == 0;
        }
        if (!started && attempt < startAttemptLimit) {
            co_await m_env.pause(attemptPause);
            if (!self)
                co_return;
        }
    }

    if (started) {
        serviceLogger().info(QStringLiteral("Service bootstrapped on port %1").arg(readAgentPort()));
    } else {
        setLastError(!bootstrap.output.isEmpty()
                         ? bootstrap.output
                         : QStringLiteral("launchctl exited with code %1").arg(bootstrap.status));
        serviceLogger().error(
            QStringLiteral("Service failed to start (code %1): %2").arg(bootstrap.status).arg(lastError()));
    }

    const std::optional<ProcessResult> lastList = co_await waitUntilRunning(PauseOrder::beforeEachCheck);
    if (!lastList)
        co_return;

    co_await refreshStatus();
    if (!self)
        co_return;
    if (isRunning()) {
        setLastError(QString());
    } else if (started) {
        // Loaded and started, yet no process: the server itself gave up.
        const std::optional<qint64> waitStatus = ServicePolicy::lastExitStatus(lastList->output);
        // Off the event loop, and only from a regular file: the path is the agent's to name.
        const QStringList errorLog{serverErrorLogPath(*this)};
        LogTailLimits lastLines;
        lastLines.lineFeeds = 2;
        lastLines.maxBytes = 4096;
        const QList<std::optional<QByteArray>> tails = co_await readLogTails(errorLog, lastLines);
        if (!self)
            co_return;
        setLastError(ServicePolicy::serverNotRunningText(
            waitStatus, ServicePolicy::lastLogLine(tails.value(0).value_or(QByteArray()))));
        serviceLogger().error(QStringLiteral("Service failed to start (code %1): %2")
                                  .arg(ServicePolicy::serverExitCode(waitStatus))
                                  .arg(lastError()));
    }
    setIsWorking(false);
}

QCoro::Task<std::optional<ProcessResult>> ServiceController::waitUntilRunning(PauseOrder order) {
    QPointer<ServiceController> self(this);
    const QStringList listArguments = AgentCommands::list(agentLabel);
    ProcessResult list;
    for (int check = 1; check <= listWaitLimit; ++check) {
        if (order == PauseOrder::beforeEachCheck) {
            co_await m_env.pause(checkPause);
            if (!self)
                co_return std::nullopt;
        }
        list = co_await runProcess(launchctlPath(), listArguments, commandTimeout);
        if (!self)
            co_return std::nullopt;
        setIsRunning(ServicePolicy::listedWithProcess(list.status, list.output));
        if (isRunning())
            break;
        if (order == PauseOrder::afterEachMiss) {
            co_await m_env.pause(checkPause);
            if (!self)
                co_return std::nullopt;
        }
    }
    co_return list;
}

QCoro::Task<void> ServiceController::changePort(qint64 port) {
    if (!isPlistInstalled())
        co_return;
    const bool rewritten = rewriteAgentPlist([port](PropertyList::Dictionary& plist) {
        const QString environmentKey = QStringLiteral("EnvironmentVariables");
        std::optional<PropertyList::Dictionary> environment = plist.dictionary(environmentKey);
        if (!environment)
            environment = plist.setEmptyDictionary(environmentKey);
        environment->setText(QStringLiteral("PORT"), QString::number(port));
    });
    if (!rewritten)
        co_return;

    serviceLogger().info(QStringLiteral("Port changed to %1").arg(port));
    followAgentPort();
    QPointer<ServiceController> self(this);
    if (!isRunning()) {
        // launchd keeps the definition it loaded: a job it still holds without a process would
        // come back on the old port at the next start. Let it drop the job, so that the next
        // start loads the file as it is now.
        const ProcessResult list =
            co_await runProcess(launchctlPath(), AgentCommands::list(agentLabel), commandTimeout);
        if (!self || list.status != 0)
            co_return;
        if (!ServicePolicy::listedWithProcess(list.status, list.output)) {
            co_await stopUntilGone();
            co_return;
        }
    }
    co_await startOnceStopped();
}
