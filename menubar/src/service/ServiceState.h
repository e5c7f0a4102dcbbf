#pragma once

#include "service/ServerAddress.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class UserDefaults;

// How long a failure stays in lastError when nobody replaces it.
enum class ErrorLasts {
    // Until the user starts another operation: a write that failed, a stop that did not end.
    untilUserActs,
    // Also until a status refresh finds the server running: why it did not start or stopped.
    whileNotRunning,
};

// The published fields of the service: the server's launch agent as the companion last saw it.
// Every assignment emits the field's own signal and stateChanged(), changed or not; the panel
// redraws from them. Main thread only.
class ServiceState : public QObject {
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
    // The address starts as the defaults keep it (see ServerAddress); every later one is saved there.
    explicit ServiceState(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

    // launchd lists the agent with a process id: a server process is alive, not merely loaded.
    bool isRunning() const { return m_isRunning; }
    // The agent's RunAtLoad as last read.
    bool startAtLogin() const { return m_startAtLogin; }
    // An operation is under way: one of its steps works, or a whole operation run through
    // beginOperation() has not ended.
    bool isWorking() const { return m_isWorking || m_operations > 0; }
    // The last failure, for the user; empty when there is none.
    QString lastError() const { return m_lastError; }
    ErrorLasts lastErrorLasts() const { return m_lastErrorLasts; }
    // The HTTP port of the job launchd holds (what it was given when it loaded the property list,
    // which may since have changed); nothing when it holds none or its environment has no port.
    std::optional<qint64> loadedPort() const { return m_loadedPort; }
    bool isPlistInstalled() const { return m_isPlistInstalled; }
    QString serverURLString() const { return m_address.text(); }
    // The address as a URL, never invalid (see ServerAddress::serverURL).
    QUrl serverURL() const { return m_address.serverURL(); }

    void setIsRunning(bool value);
    void setStartAtLoginValue(bool value);
    void setIsWorking(bool value);
    void setLastError(const QString& value, ErrorLasts lasts = ErrorLasts::untilUserActs);
    void setLoadedPort(std::optional<qint64> value);
    void setIsPlistInstalled(bool value);
    // Saved before anyone hears of it.
    void setServerURLString(const QString& value);

    // A local address follows the agent's port; assigned only when that changes it.
    void followPort(qint64 port);
    // What a status refresh found, all assigned. An error that lasts only while the server is not
    // running goes once it runs, unless an operation is under way: that operation owns the error it
    // may be about to report. Any other error stays until the user acts.
    void applyStatus(bool running, bool runAtLoad, std::optional<qint64> loadedPort);

    // A whole operation begins: the user acted, so the last one's error goes, and isWorking holds
    // until the operation ends, whatever its steps assign.
    void beginOperation();
    void endOperation();
    // The agent's property list changed: what is derived from it is stale (stateChanged).
    void notePlistChanged();

signals:
    void stateChanged(); // any published field was assigned
    void isRunningChanged();
    void startAtLoginChanged();
    void isWorkingChanged();
    void lastErrorChanged();
    void isPlistInstalledChanged();
    void serverURLStringChanged();
    void loadedPortChanged();

private:
    bool m_isRunning = false;
    bool m_startAtLogin = true;
    bool m_isWorking = false;
    QString m_lastError;
    ErrorLasts m_lastErrorLasts = ErrorLasts::untilUserActs;
    bool m_isPlistInstalled = false;
    std::optional<qint64> m_loadedPort;
    int m_operations = 0;
    ServerAddress m_address;
};
