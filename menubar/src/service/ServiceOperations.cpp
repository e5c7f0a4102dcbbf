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
constexpr auto attemptPause = 500ms;

} // namespace

QCoro::Task<void> ServiceController::stopService() {
    QPointer<ServiceController> self(this);
    setIsWorking(true);
    const QStringList bootoutArguments = AgentCommands::bootout(serviceTarget(currentUserId()));
    const QStringList listArguments = AgentCommands::list(agentLabel);
    co_await runLaunchctl(bootoutArguments);
    if (!self)
        co_return;
    for (int check = 1; check <= stopCheckLimit; ++check) {
        const ProcessResult list = co_await runProcess(launchctlPath(), listArguments, commandTimeout);
        if (!self)
            co_return;
        if (list.status != 0)
            break;
        co_await m_env.pause(checkPause);
        if (!self)
            co_return;
    }
    serviceLogger().info(QStringLiteral("Service stopped via bootout"));
    co_await refreshStatus();
    if (!self)
        co_return;
    setIsWorking(false);
}

QCoro::Task<void> ServiceController::startService() {
    QPointer<ServiceController> self(this);
    setIsWorking(true);
    setLastError(QString());
    const std::uint32_t uid = currentUserId();
    const QStringList enableArguments = AgentCommands::enable(serviceTarget(uid));
    const QStringList bootstrapArguments = AgentCommands::bootstrap(domainTarget(uid), agentPlistPath());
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
        started = bootstrap.status == 0;
        // An agent that is still loaded makes bootstrap fail; it counts as started.
        if (!started) {
            started = co_await isAgentLoaded();
            if (!self)
                co_return;
        }
        if (!started) {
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

    if (!co_await waitUntilListed(PauseOrder::beforeEachCheck))
        co_return;

    co_await refreshStatus();
    if (!self)
        co_return;
    if (isRunning())
        setLastError(QString());
    setIsWorking(false);
}

QCoro::Task<bool> ServiceController::waitUntilListed(PauseOrder order) {
    QPointer<ServiceController> self(this);
    const QStringList listArguments = AgentCommands::list(agentLabel);
    for (int check = 1; check <= listWaitLimit; ++check) {
        if (order == PauseOrder::beforeEachCheck) {
            co_await m_env.pause(checkPause);
            if (!self)
                co_return false;
        }
        const ProcessResult list = co_await runProcess(launchctlPath(), listArguments, commandTimeout);
        if (!self)
            co_return false;
        setIsRunning(list.status == 0);
        if (isRunning())
            break;
        if (order == PauseOrder::afterEachMiss) {
            co_await m_env.pause(checkPause);
            if (!self)
                co_return false;
        }
    }
    co_return true;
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
    if (!isRunning())
        co_return;
    QPointer<ServiceController> self(this);
    co_await stopService();
    if (!self)
        co_return;
    co_await startService();
}
