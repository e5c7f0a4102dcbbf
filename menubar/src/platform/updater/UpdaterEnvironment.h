#pragma once

#include "platform/updater/UpdateLimits.h"
#include "platform/updater/UpdateNetwork.h"

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class UserDefaults;

// What the updater takes from the app around it; tests replace the clock and the relaunch.
struct UpdaterEnvironment {
    QString bundlePath;                     // the installed app folder, replaced by an install
    std::shared_ptr<UserDefaults> defaults; // where the updater keeps its settings
    std::function<QDateTime()> now = [] {
        return QDateTime::currentDateTimeUtc();
    };
    // Starts the app folder's program anew, as the copy that takes over from this one. False, with
    // this one still running, when the program cannot be started.
    std::function<bool(const QString& bundlePath)> relaunch;
    // Ends this copy once the relaunch has started the new one. When no relaunch is given, the
    // updater uses startProgram and, unless one is given here, quitApplication; a caller that gives
    // its own relaunch ends its copy itself (an empty quit does nothing).
    std::function<void()> quit;
    UpdateNetwork::TransferPace pace;
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
    UpdateLimits limits;

    // Set for a program that a relaunch starts: the process id, in decimal, of the copy it takes
    // over from. That copy ends right after; the new one waits for it before it claims the app.
    static inline const char* takeOverVariable = "ASTRELO_TAKES_OVER_FROM";

    // Starts the program named by the folder's CFBundleExecutable, telling it that it takes over.
    static bool startProgram(const QString& bundlePath);
    // Ends the application once the event loop is back, after the caller has returned.
    static void quitApplication();
};
