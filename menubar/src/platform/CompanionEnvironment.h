#pragma once

#include "platform/BundleInfo.h"
#include "platform/DiagnosticCommands.h"
#include "platform/Pause.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class Alerts;
class FileChooser;
class LoginItem;
class ProcessRunner;
class UserDefaults;
class Workspace;

// Everything the service controller takes from the system, in one place so that tests can point
// it at a temporary home folder, fake programs and instant pauses.
struct CompanionEnvironment {
    QString homeDir;       // the user's home folder
    QString tempDir;       // the user's temporary folder
    QString launchctlPath; // /bin/launchctl on macOS; the launchd stand-in elsewhere
    QString legacyServerFolder = QStringLiteral("/Library/Astrelo");
    // Where older set-ups logged: the system's temporary folder, which every user can write.
    QString sharedTempFolder = QStringLiteral("/tmp");
    std::function<std::uint32_t()> userId; // the real user id, read when an operation starts
    BundleInfo bundle;                     // the companion's own app folder
    std::shared_ptr<ProcessRunner> runner;
    Pause pause;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<LoginItem> loginItem;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<FileChooser> fileChooser; // set by the app; none means every choice is cancelled
    std::shared_ptr<Alerts> alerts;           // set by the app; none means failures are only logged
    DiagnosticCommands diagnostics;
    std::chrono::milliseconds statusPollInterval{3000};
    std::chrono::milliseconds plistRearmDelay{150};

    // The running program's real environment. ASTRELO_LAUNCHCTL overrides the launchctl path.
    static CompanionEnvironment system();
};
