// Placeholder definitions until the controller core lands.
#include "service/ServiceController.h"
#include "platform/FileObjectWatcher.h"

ServiceController::ServiceController(CompanionEnvironment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)) {}
ServiceController::~ServiceController() = default;
void ServiceController::setIsRunning(bool v) { m_isRunning = v; emit isRunningChanged(); emit stateChanged(); }
void ServiceController::setStartAtLoginValue(bool v) { m_startAtLogin = v; emit startAtLoginChanged(); emit stateChanged(); }
void ServiceController::setIsWorking(bool v) { m_isWorking = v; emit isWorkingChanged(); emit stateChanged(); }
void ServiceController::setLastError(const QString& v) { m_lastError = v; emit lastErrorChanged(); emit stateChanged(); }
void ServiceController::setIsPlistInstalled(bool v) { m_isPlistInstalled = v; emit isPlistInstalledChanged(); emit stateChanged(); }
void ServiceController::setServerURLString(const QString& v) { m_serverURLString = v; emit serverURLStringChanged(); emit stateChanged(); }
QUrl ServiceController::serverURL() const { return QUrl(defaultServerURLString); }
bool ServiceController::isValidServerURL(const QString&) { return false; }
void ServiceController::followAgentPort() {}
void ServiceController::saveServerURL() {}
QString ServiceController::domainTarget(std::uint32_t uid) const { return QStringLiteral("gui/%1").arg(uid); }
QString ServiceController::serviceTarget(std::uint32_t uid) const { return domainTarget(uid) + u'/' + agentLabel; }
std::uint32_t ServiceController::currentUserId() const { return 0; }
QString ServiceController::defaultDataDir() const { return {}; }
QString ServiceController::launchAgentsDir() const { return {}; }
QString ServiceController::dataDir() const { return {}; }
QCoro::Task<ProcessResult> ServiceController::runProcess(QString, QStringList, double) { co_return ProcessResult{{}, -1}; }
QCoro::Task<std::int32_t> ServiceController::runLaunchctl(QStringList) { co_return -1; }
QCoro::Task<bool> ServiceController::isAgentLoaded() { co_return false; }
QCoro::Task<AgentStatus> ServiceController::queryAgentStatus() { co_return AgentStatus{}; }
std::optional<QVariantMap> ServiceController::readAgentPlist() const { return std::nullopt; }
QCoro::Task<bool> ServiceController::readRunAtLoad() { co_return true; }
bool ServiceController::readRunAtLoadNow() const { return true; }
qint64 ServiceController::readAgentPort() const { return 8080; }
std::optional<QString> ServiceController::readAgentDataDir() const { return std::nullopt; }
QCoro::Task<void> ServiceController::refreshStatus() { co_return; }
void ServiceController::startWatchingPlist() {}
void ServiceController::cancelPlistWatcher() {}
void ServiceController::handlePlistEvent(int) {}
QCoro::Task<void> ServiceController::pollLoop() { co_return; }
void ServiceController::writeAgentPlist(const QString&) {}
const QMap<QString, QString>& ServicePolicy::runtimeOptionDefaults() {
    static const QMap<QString, QString> defaults;
    return defaults;
}
QVariantMap ServicePolicy::buildAgentPlist(const std::optional<QVariantMap>&, const QString&, const QString&,
                                           const QString&, const QString&, const QMap<QString, QString>&) {
    return {};
}
