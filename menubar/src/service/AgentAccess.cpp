/*
 * Gives ServiceController its launchd targets for the current user, its folders under the home
 * directory, its launchctl queries and its reads of the agent's property list. Each query runs
 * launchctl list with the agent label through the shared process runner and reads the exit status
 * or output. Settings such as run-at-load, the port and the data folder come from the plist, with
 * fixed defaults when the file, the key or the value's type is missing.
 */
#include "platform/DecimalText.h"
#include "platform/PropertyList.h"
#include "service/ServiceController.h"

#include <QPointer>
#include <limits>
#include <unistd.h>

QString ServiceController::domainTarget(std::uint32_t uid) const {
    return QStringLiteral("gui/%1").arg(uid);
}

QString ServiceController::serviceTarget(std::uint32_t uid) const {
    return domainTarget(uid) + u'/' + agentLabel;
}

std::uint32_t ServiceController::currentUserId() const {
    // A userId function in the environment takes the place of the process's real user id.
    return m_env.userId ? m_env.userId() : static_cast<std::uint32_t>(::getuid());
}

QString ServiceController::defaultDataDir() const {
    return m_env.homeDir + QStringLiteral("/Library/Application Support/Astrelo");
}

QString ServiceController::launchAgentsDir() const {
    return m_env.homeDir + QStringLiteral("/Library/LaunchAgents");
}

QString ServiceController::dataDir() const {
    // A DATA_DIR entry in the agent's environment wins over the default folder under Application
    // Support.
    return readAgentDataDir().value_or(defaultDataDir());
}

QCoro::Task<ProcessResult> ServiceController::runProcess(QString path, QStringList arguments,
                                                         double timeout) {
    // The runner outlives this controller for the length of the run.
    std::shared_ptr<ProcessRunner> runner = m_env.runner;
    ProcessResult result = co_await runner->run(std::move(path), std::move(arguments), timeout);
    co_return result;
}

QCoro::Task<std::int32_t> ServiceController::runLaunchctl(QStringList arguments) {
    const ProcessResult result = co_await runProcess(launchctlPath(), std::move(arguments), commandTimeout);
    co_return result.status;
}

QCoro::Task<bool> ServiceController::isAgentLoaded() {
    QStringList arguments{QStringLiteral("list"), agentLabel};
    const std::int32_t status = co_await runLaunchctl(std::move(arguments));
    // Status 0 means launchd holds the job, whether or not it has a process.
    co_return status == 0;
}

QCoro::Task<bool> ServiceController::isAgentRunning() {
    QStringList arguments{QStringLiteral("list"), agentLabel};
    const ProcessResult list = co_await runProcess(launchctlPath(), std::move(arguments), commandTimeout);
    co_return ServicePolicy::listedWithProcess(list.status, list.output);
}

QCoro::Task<AgentStatus> ServiceController::queryAgentStatus() {
    QPointer<ServiceController> self(this);
    QStringList arguments{QStringLiteral("list"), agentLabel};
    const ProcessResult list = co_await runProcess(launchctlPath(), std::move(arguments), commandTimeout);
    // The controller may be gone once the listing returns; then run-at-load counts as true, as it
    // does when the plist cannot be read.
    const bool runAtLoad = self ? self->readRunAtLoadNow() : true;
    if (list.status != 0)
        co_return AgentStatus{false, false};
    // A loaded agent counts as running when the listing shows a PID or it runs at load: loaded, no
    // PID and RunAtLoad false gives {true, false}.
    co_return AgentStatus{true, list.output.contains(QLatin1String("\"PID\"")) || runAtLoad};
}

std::optional<QVariantMap> ServiceController::readAgentPlist() const {
    return PropertyList::readDictionaryFile(m_agentPlistPath);
}

QCoro::Task<bool> ServiceController::readRunAtLoad() {
    co_return readRunAtLoadNow();
}

bool ServiceController::readRunAtLoadNow() const {
    const auto plist = readAgentPlist();
    if (!plist)
        return true;
    const QVariant value = plist->value(QStringLiteral("RunAtLoad"));
    // Only a boolean RunAtLoad can turn this off; a missing key or any other type counts as true.
    return value.typeId() == QMetaType::Bool ? value.toBool() : true;
}

namespace {

// The named entry of the plist's EnvironmentVariables, only when the plist was read, that entry is
// a dictionary and the value is text.
std::optional<QString> environmentText(const std::optional<QVariantMap>& plist, const QString& name) {
    if (!plist)
        return std::nullopt;
    const QVariant environment = plist->value(QStringLiteral("EnvironmentVariables"));
    if (environment.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant value = environment.toMap().value(name);
    if (!PropertyList::isText(value))
        return std::nullopt;
    return value.toString();
}

} // namespace

qint64 ServiceController::readAgentPort() const {
    const auto text = environmentText(readAgentPlist(), QStringLiteral("PORT"));
    // 8080 when PORT is missing, not text, or does not parse as a signed decimal; the parsed value
    // is not range-checked here.
    return text ? parseSignedDecimal(*text).value_or(8080) : 8080;
}

std::optional<QString> ServiceController::readAgentDataDir() const {
    return environmentText(readAgentPlist(), QStringLiteral("DATA_DIR"));
}
