#pragma once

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
    // Starts the app folder's program anew and ends this one.
    std::function<void(const QString& bundlePath)> relaunch;
    std::chrono::milliseconds transferTimeout{60000};
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};

    // Starts the program named by the folder's CFBundleExecutable and quits the application.
    static void relaunchAndQuit(const QString& bundlePath);
};
