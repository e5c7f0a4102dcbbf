#pragma once

#include "service/LaunchFacts.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>

class AgentControl;
class FileChooser;
class LoginItem;
class PlistWatcher;
class ServiceState;
class UserDefaults;

// Puts the service in place and takes it away: installs the agent for a server program, removes
// it, sets it up from the panel, and switches its start at login.
class ServiceSetup : public QObject {
    Q_OBJECT
public:
    // What the set-up takes from the system; a missing login item or file chooser does nothing.
    struct Platform {
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<LoginItem> loginItem;
        std::shared_ptr<FileChooser> fileChooser;
    };

    ServiceSetup(ServiceState& state, AgentControl& control, PlistWatcher& watcher, LaunchFacts facts,
                 Platform platform, QObject* parent = nullptr);

    // Writes the agent for the program, watches it, registers the companion as a login item and
    // starts the server (an agent launchd still holds from before is stopped first). Throws the
    // PlatformError of a property list that cannot be written, after showing it in lastError.
    QCoro::Task<void> installService(QString programPath);
    // Stops the agent when launchd holds it, removes its property list and the login item, and
    // records that the user removed the service. Data, logs and the program stay.
    QCoro::Task<void> uninstallService();
    // Installs the program in the app folder, else one the user picks; returns at once, the
    // install runs on.
    void setUpService();
    // The program setUpService installs: the one in the app folder, else the one the user picks in
    // an open panel; nothing when the user cancels.
    std::optional<QString> programToSetUp();
    // Writes RunAtLoad and enables the agent; only the switch changes without a usable agent.
    QCoro::Task<void> setStartAtLogin(bool wanted);

private:
    ServiceState& m_state;
    AgentControl& m_control;
    PlistWatcher& m_watcher;
    LaunchFacts m_facts;
    Platform m_platform;
};
