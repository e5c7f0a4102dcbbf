#include "service/ServiceSetup.h"

#include "platform/Detached.h"
#include "platform/FileChooser.h"
#include "platform/LoginItem.h"
#include "platform/PlatformError.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"
#include "service/AgentControl.h"
#include "service/PlistWatcher.h"
#include "service/ServiceState.h"

#include <QPointer>

ServiceSetup::ServiceSetup(ServiceState& state, AgentControl& control, PlistWatcher& watcher, LaunchFacts facts,
                           Platform platform, QObject* parent)
    : QObject(parent), m_state(state), m_control(control), m_watcher(watcher), m_facts(std::move(facts)),
      m_platform(std::move(platform)) {}

QCoro::Task<void> ServiceSetup::installService(QString programPath) {
    QPointer<ServiceSetup> self(this);
    m_state.setIsWorking(true);
    m_state.setLastError(QString());
    serviceLogger().info(QStringLiteral("Installing service: %1").arg(programPath));
    try {
        m_control.plist().writeAgentPlist(programPath);
    } catch (const PlatformError& error) {
        m_state.setLastError(error.localizedDescription());
        serviceLogger().error(QStringLiteral("Service install failed: %1").arg(m_state.lastError()));
        m_state.setIsWorking(false);
        throw;
    }
    m_platform.defaults->setBool(LaunchFacts::serviceRemovedByUserKey, false);
    m_state.setIsPlistInstalled(true);
    m_control.followAgentPort();
    m_watcher.startWatchingPlist();
    if (m_platform.loginItem)
        m_platform.loginItem->registerApp();
    // launchd keeps the program of the job it loaded: an agent still loaded from before (an app
    // folder since moved) must be gone before the bootstrap reads the new property list.
    const bool loaded = co_await m_control.launchctl().isAgentLoaded();
    if (!self)
        co_return;
    if (loaded)
        co_await m_control.startOnceStopped();
    else
        co_await m_control.startService();
    if (!self)
        co_return;
    m_state.setIsWorking(false);
}

QCoro::Task<void> ServiceSetup::uninstallService() {
    QPointer<ServiceSetup> self(this);
    m_state.setIsWorking(true);
    // The property list goes first, out of the agent's place: a folder that does not let it go
    // leaves everything as it was, the server running, instead of a service that comes back at
    // the next login while the panel says it is gone.
    m_watcher.cancel();
    std::optional<QString> setAside;
    try {
        setAside = m_control.plist().setAside();
    } catch (const PlatformError& error) {
        m_watcher.startWatchingPlist();
        m_state.setLastError(error.localizedDescription(), ErrorLasts::untilUserActs);
        serviceLogger().error(QStringLiteral("Service uninstall failed: %1").arg(m_state.lastError()));
        m_state.setIsWorking(false);
        co_return;
    }
    // A job whose server has exited is still loaded, and must go with its property list.
    bool loaded = m_state.isRunning();
    if (!loaded) {
        loaded = co_await m_control.launchctl().isAgentLoaded();
        if (!self)
            co_return;
    }
    if (loaded) {
        co_await m_control.stopService();
        if (!self)
            co_return;
    }
    if (setAside)
        AgentPlist::removeSetAside(*setAside);
    m_platform.defaults->setBool(LaunchFacts::serviceRemovedByUserKey, true);
    if (m_platform.loginItem) {
        // Kept for the length of the call: the set-up may go while it waits.
        const std::shared_ptr<LoginItem> loginItem = m_platform.loginItem;
        co_await loginItem->unregisterApp();
        if (!self)
            co_return;
    }
    m_state.setIsPlistInstalled(false);
    serviceLogger().info(QStringLiteral("Service uninstalled"));
    m_state.setIsWorking(false);
}

void ServiceSetup::setUpService() {
    // The chosen file goes into the agent unexamined; an install that fails is dropped.
    if (const std::optional<QString> program = programToSetUp())
        runDetached(installService(*program));
}

std::optional<QString> ServiceSetup::programToSetUp() {
    std::optional<QString> program = m_facts.findBundledServer();
    if (!program) {
        if (!m_platform.fileChooser)
            return std::nullopt;
        OpenPanelOptions options;
        options.title = QStringLiteral("Select the Astrelo Server Binary");
        options.message =
            QStringLiteral("Choose the Astrelo server executable to run as a background service.");
        options.prompt = QStringLiteral("Install");
        options.canChooseFiles = true;
        options.canChooseDirectories = false;
        options.allowsMultipleSelection = false;
        program = m_platform.fileChooser->runModal(options);
    }
    return program;
}

QCoro::Task<void> ServiceSetup::setStartAtLogin(bool wanted) {
    m_state.setStartAtLoginValue(wanted);
    if (!m_state.isPlistInstalled())
        co_return;
    try {
        m_control.plist().rewrite(
            [wanted](PropertyList::Dictionary& plist) { plist.setBool(QStringLiteral("RunAtLoad"), wanted); });
    } catch (const PlatformError& error) {
        // The switch shows what the file still says.
        m_state.setStartAtLoginValue(m_control.plist().readRunAtLoad());
        m_state.setLastError(error.localizedDescription(), ErrorLasts::untilUserActs);
        serviceLogger().error(QStringLiteral("Start at login could not be set to %1: %2")
                                  .arg(wanted ? "true" : "false", m_state.lastError()));
        co_return;
    }

    QPointer<ServiceSetup> self(this);
    const QStringList enableArguments = m_control.launchctl().commands().enable();
    co_await m_control.launchctl().runLaunchctl(enableArguments);
    if (!self)
        co_return;
    serviceLogger().info(QStringLiteral("Start at login set to %1").arg(wanted ? "true" : "false"));
}
