#include "service/ServiceState.h"

ServiceState::ServiceState(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), m_address(std::move(defaults)) {}

void ServiceState::setIsRunning(bool value) {
    m_isRunning = value;
    emit isRunningChanged();
    emit stateChanged();
}

void ServiceState::setStartAtLoginValue(bool value) {
    m_startAtLogin = value;
    emit startAtLoginChanged();
    emit stateChanged();
}

void ServiceState::setIsWorking(bool value) {
    m_isWorking = value;
    emit isWorkingChanged();
    emit stateChanged();
}

void ServiceState::setLastError(const QString& value) {
    m_lastError = value;
    emit lastErrorChanged();
    emit stateChanged();
}

void ServiceState::setIsPlistInstalled(bool value) {
    m_isPlistInstalled = value;
    emit isPlistInstalledChanged();
    emit stateChanged();
}

void ServiceState::setServerURLString(const QString& value) {
    m_address.assign(value);
    emit serverURLStringChanged();
    emit stateChanged();
}

void ServiceState::followPort(qint64 port) {
    if (const std::optional<QString> local = ServerAddress::followingPort(serverURLString(), port))
        setServerURLString(*local);
}

void ServiceState::applyStatus(bool running, bool runAtLoad) {
    setIsRunning(running);
    setStartAtLoginValue(runAtLoad);
    if (running && !m_isWorking && !m_lastError.isEmpty())
        setLastError(QString());
}
