#include "platform/Detached.h"
#include "platform/FileChooser.h"
#include "platform/LoginItem.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"
#include "service/AgentCommands.h"
#include "service/ServiceController.h"

#include <QFile>
#include <QPointer>

QCoro::Task<void> ServiceController::uninstallService() {
    QPointer<ServiceController> self(this);
    setIsWorking(true);
    // A job whose server has exited is still loaded, and must go with its property list.
    bool loaded = isRunning();
    if (!loaded) {
        loaded = co_await isAgentLoaded();
        if (!self)
            co_return;
    }
    if (loaded) {
        co_await stopService();
        if (!self)
            co_return;
    }
    cancelPlistWatcher();
    QFile::remove(agentPlistPath());
    m_env.defaults->setBool(serviceRemovedByUserKey, true);
    if (m_env.loginItem) {
        co_await m_env.loginItem->unregisterApp();
        if (!self)
            co_return;
    }
    setIsPlistInstalled(false);
    serviceLogger().info(QStringLiteral("Service uninstalled"));
    setIsWorking(false);
}

void ServiceController::setUpService() {
    std::optional<QString> program = findBundledServer();
    if (!program) {
        if (!m_env.fileChooser)
            return;
        OpenPanelOptions options;
        options.title = QStringLiteral("Select the Astrelo Server Binary");
        options.message =
            QStringLiteral("Choose the Astrelo server executable to run as a background service.");
        options.prompt = QStringLiteral("Install");
        options.canChooseFiles = true;
        options.canChooseDirectories = false;
        options.allowsMultipleSelection = false;
        program = m_env.fileChooser->runModal(options);
        if (!program)
            return;
    }
    // The chosen file goes into the agent unexamined; an install that fails is dropped.
    runDetached(installService(*program));
}

QCoro::Task<void> ServiceController::setStartAtLogin(bool wanted) {
    setStartAtLoginValue(wanted);
    if (!isPlistInstalled())
        co_return;
    const bool rewritten = rewriteAgentPlist(
        [wanted](PropertyList::Dictionary& plist) { plist.setBool(QStringLiteral("RunAtLoad"), wanted); });
    if (!rewritten)
        co_return;

    QPointer<ServiceController> self(this);
    const QStringList enableArguments = AgentCommands::enable(serviceTarget(currentUserId()));
    co_await runLaunchctl(enableArguments);
    if (!self)
        co_return;
    serviceLogger().info(QStringLiteral("Start at login set to %1").arg(wanted ? "true" : "false"));
}
