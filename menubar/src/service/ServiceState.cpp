/*
 * Holds the service fields the panel shows, and each setter assigns its field and then emits that
 * field's signal and stateChanged(). isWorking() is true while either m_isWorking is set or
 * m_operations counts an open operation, so beginOperation() and endOperation() can keep the panel
 * busy across steps that set and clear m_isWorking. applyStatus() is where a status refresh lands,
 * and it may clear an error that only lasts while the server is not running.
 */
#include "service/ServiceState.h"

// ServerAddress is built from the shared defaults, so the first serverURLString() is whatever
// those defaults hold.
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

// Clearing an error also sets its lasting back to untilUserActs unless a caller passes another
// value.
void ServiceState::setLastError(const QString& value, ErrorLasts lasts) {
    m_lastError = value;
    m_lastErrorLasts = lasts;
    emit lastErrorChanged();
    emit stateChanged();
}

void ServiceState::setLoadedPort(std::optional<qint64> value) {
    m_loadedPort = value;
    emit loadedPortChanged();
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

// The address is assigned, saved and signalled only when followingPort returns one; when it
// returns nothing, no signal is emitted.
void ServiceState::followPort(qint64 port) {
    if (const std::optional<QString> local = ServerAddress::followingPort(serverURLString(), port))
        setServerURLString(*local);
}

void ServiceState::applyStatus(bool running, bool runAtLoad, std::optional<qint64> loadedPort) {
    setIsRunning(running);
    setStartAtLoginValue(runAtLoad);
    setLoadedPort(loadedPort);
    // For example, the server is found running while no operation is open and the error was set
    // with whileNotRunning: the error is cleared. If isWorking() is true, the error stays.
    if (running && !isWorking() && !m_lastError.isEmpty() && m_lastErrorLasts == ErrorLasts::whileNotRunning)
        setLastError(QString());
}

void ServiceState::beginOperation() {
    ++m_operations;
    // The error is cleared only when there is one, so a begin with no error emits no
    // lastErrorChanged.
    if (!m_lastError.isEmpty())
        setLastError(QString());
    emit isWorkingChanged();
    emit stateChanged();
}

void ServiceState::endOperation() {
    // The m_operations > 0 guard keeps an unmatched end from going below zero. Reaching zero also
    // clears a m_isWorking that a step left set.
    if (m_operations > 0 && --m_operations == 0)
        m_isWorking = false;
    emit isWorkingChanged();
    emit stateChanged();
}

void ServiceState::notePlistChanged() {
    emit stateChanged();
}
