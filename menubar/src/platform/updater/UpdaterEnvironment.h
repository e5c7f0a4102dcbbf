#pragma once

#include "platform/updater/UpdateLimits.h"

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
    // Starts the app folder's program anew and ends this one. False, with this one still running,
    // when the program cannot be started.
    std::function<bool(const QString& bundlePath)> relaunch;
    std::chrono::milliseconds transferTimeout{60000};
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
    UpdateLimits limits;

    // Starts the program named by the folder's CFBundleExecutable and, once it has started, quits
    // the application.
    static bool relaunchAndQuit(const QString& bundlePath);
};
