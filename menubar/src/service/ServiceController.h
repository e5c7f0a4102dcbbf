#pragma once

#include "platform/CompanionEnvironment.h"
#include "platform/LoopStop.h"
#include "platform/ProcessRunner.h"
#include "service/ServicePolicy.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class FileObjectWatcher;

// What launchd says of the agent: loaded in the user's domain, and loaded with a process or
// start-at-load.
struct AgentStatus {
    bool loaded = false;
    bool active = false;
    bool operator==(const AgentStatus&) const = default;
};

// The companion's one model object: the server's launch agent as the companion last saw it, and
// every operation on it. All of it lives on the main thread; operations suspend, never block.
// Each published field emits its own signal and stateChanged() on every assignment, changed or not.
class ServiceController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning WRITE setIsRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLoginValue NOTIFY startAtLoginChanged)
    Q_PROPERTY(bool isWorking READ isWorking WRITE setIsWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QString lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)
    Q_PROPERTY(
        bool isPlistInstalled READ isPlistInstalled WRITE setIsPlistInstalled NOTIFY isPlistInstalledChanged)
    Q_PROPERTY(
        QString serverURLString READ serverURLString WRITE setServerURLString NOTIFY serverURLStringChanged)

public:
    // Runs the start-up sequence: address, plist check, port follow, watcher, reconciliation, poll.
    explicit ServiceController(CompanionEnvironment environment, QObject* parent = nullptr);
    ~ServiceController() override;

    const CompanionEnvironment& environment() const { return m_env; }

    // --- Published state -------------------------------------------------------------------
    // launchd lists the agent with a process id: a server process is alive, not merely loaded.
    bool isRunning() const { return m_isRunning; }
    bool startAtLogin() const { return m_startAtLogin; }
    bool isWorking() const { return m_isWorking; }
    QString lastError() const { return m_lastError; }
    bool isPlistInstalled() const { return m_isPlistInstalled; }
    QString serverURLString() const { return m_serverURLString; }

    void setIsRunning(bool value);
    void setStartAtLoginValue(bool value);
    void setIsWorking(bool value);
    void setLastError(const QString& value);
    void setIsPlistInstalled(bool value);
    void setServerURLString(const QString& value); // also saves it

    // --- Server address ----------------------------------------------------------------------
    static inline const QString serverURLKey = QStringLiteral("astrelo.serverURL");
    static inline const QString defaultServerURLString = QStringLiteral("http://localhost:8080");
    QUrl serverURL() const;
    static bool isValidServerURL(const QString& text);
    void followAgentPort();
    void saveServerURL();

    // --- Launch agent access -----------------------------------------------------------------
    static inline const QString agentLabel = QStringLiteral("com.astrelo.app");
    static inline constexpr double commandTimeout = 30.0;
    QString launchctlPath() const { return m_env.launchctlPath; }
    QString domainTarget(std::uint32_t uid) const;
    QString serviceTarget(std::uint32_t uid) const;
    std::uint32_t currentUserId() const;
    QString agentPlistPath() const { return m_agentPlistPath; }
    QString agentLogDir() const { return m_agentLogDir; }
    QString defaultDataDir() const;
    QString launchAgentsDir() const;
    // The agent's DATA_DIR, else defaultDataDir().
    QString dataDir() const;

    QCoro::Task<ProcessResult> runProcess(QString path, QStringList arguments, double timeout);
    QCoro::Task<std::int32_t> runLaunchctl(QStringList arguments);
    QCoro::Task<bool> isAgentLoaded();
    // Listed with a process id: the server process is alive.
    QCoro::Task<bool> isAgentRunning();
    QCoro::Task<AgentStatus> queryAgentStatus();
    std::optional<QVariantMap> readAgentPlist() const;
    QCoro::Task<bool> readRunAtLoad();
    bool readRunAtLoadNow() const;
    qint64 readAgentPort() const;
    std::optional<QString> readAgentDataDir() const;

    // --- Status refresh, poll and plist watcher ----------------------------------------------
    QCoro::Task<void> refreshStatus();
    void startWatchingPlist();
    void cancelPlistWatcher();
    bool hasPlistWatcher() const { return m_plistWatcher != nullptr; }

    // --- Agent property list writer (throws PlatformError) ----------------------------------
    void writeAgentPlist(const QString& programPath);

    // --- Launch facts and start-up decision --------------------------------------------------
    static inline const QString serviceRemovedByUserKey = QStringLiteral("astrelo.serviceRemovedByUser");
    static inline const QString serviceBuildKey = QStringLiteral("astrelo.serviceBuild");
    std::optional<QString> findBundledServer() const;
    bool consumeRestartMarker();
    ServicePolicy::LaunchState gatherLaunchState();

    // --- Start-up reconciliation -------------------------------------------------------------
    QCoro::Task<void> reconcileAtLaunch();
    QCoro::Task<void> installService(QString programPath); // throws PlatformError
    QCoro::Task<void> moveToBundledServer(QString programPath);
    QCoro::Task<void> restartServiceAfterUpdate();

    // --- Start, stop and port change ---------------------------------------------------------
    QCoro::Task<void> startService();
    QCoro::Task<void> stopService();
    QCoro::Task<void> changePort(qint64 port);

    // --- Uninstall, set-up and start at login ------------------------------------------------
    QCoro::Task<void> uninstallService();
    void setUpService();
    QCoro::Task<void> setStartAtLogin(bool wanted);

    // --- Diagnostics -------------------------------------------------------------------------
    static inline const QString diagnosticsFileName = QStringLiteral("astrelo-diagnostics.txt");
    QCoro::Task<QString> collectDiagnostics();
    QCoro::Task<void> showDiagnosticsReport();

signals:
    void stateChanged(); // any published field was assigned
    void isRunningChanged();
    void startAtLoginChanged();
    void isWorkingChanged();
    void lastErrorChanged();
    void isPlistInstalledChanged();
    void serverURLStringChanged();

private:
    QCoro::Task<void> pollLoop();
    enum class PauseOrder { beforeEachCheck, afterEachMiss };
    // Runs "list" up to 40 times, 250 ms apart, publishing isRunning from each answer, until the
    // agent is listed with a process. Gives the last answer; nothing when the controller went
    // away meanwhile.
    QCoro::Task<std::optional<ProcessResult>> waitUntilRunning(PauseOrder order);
    // stopService; true when the agent had left launchd's list within its checks.
    QCoro::Task<bool> stopAgent();
    // Runs "list" up to `checks` times, 250 ms apart, until the agent is no longer listed. True
    // when it has gone, false when it was still there; nothing when the controller went away.
    QCoro::Task<std::optional<bool>> listUntilGone(int checks);
    // The stop before a start: stopService, then, while the old process is still there, more
    // checks until launchd's own kill deadline has passed. False, with lastError set, when the
    // agent outlasts it; the caller must not start then.
    QCoro::Task<bool> stopUntilGone();
    // stopUntilGone, then startService only once the old job has gone: launchd would take a job
    // still loaded for the new one, with its old program and port. False when it had not gone.
    QCoro::Task<bool> startOnceStopped();
    // Reads the agent property list, lets `change` edit it in place and writes it back whole as
    // XML; keys that `change` leaves alone keep their values exactly. False when the file cannot
    // be read, is no dictionary or cannot be serialised; a failed write is passed over.
    bool rewriteAgentPlist(const std::function<void(PropertyList::Dictionary&)>& change);
    void handlePlistEvent(int events);
    QString initialServerURLString() const;

    CompanionEnvironment m_env;
    QString m_agentPlistPath;
    QString m_agentLogDir;

    bool m_isRunning = false;
    bool m_startAtLogin = true;
    bool m_isWorking = false;
    QString m_lastError;
    bool m_isPlistInstalled = false;
    QString m_serverURLString;

    LoopStop m_pollStop; // shared with the poll loop, which the destructor wakes and ends
    std::unique_ptr<FileObjectWatcher> m_plistWatcher;
};
