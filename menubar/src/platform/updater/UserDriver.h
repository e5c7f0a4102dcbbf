#pragma once

#include "platform/updater/Appcast.h"

#include <QCoroTask>
#include <QString>
#include <functional>

// The user's answer to an offered update.
enum class UpdateChoice { Install, SkipThisVersion, RemindLater };

// What the updater shows the user. The standard one uses windows; tests answer it directly.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    virtual void showCheckingForUpdates() = 0;
    virtual void showUpToDate(const QString& installedDisplayVersion) = 0;
    // Resolves when the user has chosen, however the question ends (a window closed or gone is a
    // "later"). releaseNotes is HTML, or empty when there are none. The arguments are read before
    // the first suspension only.
    virtual QCoro::Task<UpdateChoice> showUpdateFound(const AppcastItem& item, const QString& releaseNotes,
                                                      const QString& installedDisplayVersion) = 0;
    // While the archive downloads; `cancel` stops it, for as long as this is shown.
    virtual void showDownloading(std::function<void()> cancel) = 0;
    // While the downloaded update is verified and put in place, which cannot be cancelled.
    virtual void showInstalling() = 0;
    virtual void showError(const QString& sentence) = 0;
    // Closes whatever is shown.
    virtual void dismiss() = 0;
};
