#pragma once

#include "platform/updater/UpdateError.h"
#include "platform/updater/UpdaterDelegate.h"
#include "platform/updater/UpdaterEnvironment.h"
#include "platform/updater/UserDriver.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// Reads the feed, offers a newer release and installs it once verified. Checks are started by the
// user or, while automatic checks are on, once per check interval in the background; a background
// check shows nothing unless it finds a release the user has not skipped. When the installed
// version's program cannot be started, the previous version goes back in its place and this
// companion, which is that version, goes on and says so. After an attempt to install, whatever
// earlier attempts left beside the app folder is cleared (see UpdateLeftovers).
class Updater : public QObject {
    Q_OBJECT
public:
    enum class Outcome { UpToDate, Installed, Skipped, RemindLater, NotOffered, Failed, Busy, Cancelled };
    struct CheckResult {
        Outcome outcome;
        std::optional<UpdateError> error;
    };

    static inline const QString automaticChecksKey = QStringLiteral("astrelo.updater.automaticChecks");
    static inline const QString automaticDownloadsKey = QStringLiteral("astrelo.updater.automaticDownloads");
    static inline const QString lastCheckKey = QStringLiteral("astrelo.updater.lastCheckTime");
    static inline const QString skippedVersionKey = QStringLiteral("astrelo.updater.skippedVersion");

    Updater(UpdaterEnvironment environment, UpdaterDelegate* delegate,
            std::shared_ptr<UpdaterUserDriver> driver, QObject* parent = nullptr);
    ~Updater() override;

    // Begins the scheduled background checks; until then only a user's check runs.
    void startUpdater();
    bool isStarted() const { return m_started; }

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool on);

    // A check started by the user, with its user interface. Returns at once.
    void checkForUpdates();
    // One check, awaited; at most one runs at a time (a second one reports Busy).
    QCoro::Task<CheckResult> runCheck(bool userInitiated);
    bool sessionInProgress() const { return m_busy; }

    std::optional<QDateTime> lastUpdateCheckDate() const;
    // When the next background check is due; nothing while none is scheduled.
    std::optional<std::chrono::milliseconds> scheduledCheckDelay() const;

private:
    void reschedule();
    CheckResult failedInstall(UpdateError error);
    // Clears what install attempts left beside the app folder, on a worker.
    static QCoro::Task<void> clearLeftovers(const QString& bundlePath);
    void runScheduledCheck();

    UpdaterEnvironment m_env;
    UpdaterDelegate* m_delegate;
    std::shared_ptr<UpdaterUserDriver> m_driver;
    QNetworkAccessManager* m_network;
    QTimer m_schedule;
    bool m_started = false;
    bool m_busy = false;
};
