#pragma once

#include "platform/updater/Appcast.h"

#include <QCoroTask>
#include <QString>

// The user's answer to an offered update.
enum class UpdateChoice { Install, SkipThisVersion, RemindLater };

// What the updater shows the user. The standard one uses windows; tests answer it directly.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    virtual void showCheckingForUpdates() = 0;
    virtual void showUpToDate(const QString& installedDisplayVersion) = 0;
    // Resolves when the user has chosen. releaseNotes is HTML, or empty when there are none. The
    // arguments are read before the first suspension only.
    virtual QCoro::Task<UpdateChoice> showUpdateFound(const AppcastItem& item, const QString& releaseNotes,
                                                      const QString& installedDisplayVersion) = 0;
    virtual void showInstalling() = 0;
    virtual void showError(const QString& sentence) = 0;
    // Closes whatever is shown.
    virtual void dismiss() = 0;
};
