#pragma once

#include "platform/updater/UserDriver.h"

#include <QStringList>
#include <functional>

// Answers the updater's questions with a set choice and records what it was shown, one line per
// screen: "checking", "up to date", "offer <version>", "downloading", "installing",
// "error <sentence>", "dismiss".
class RecordingUserDriver final : public UpdaterUserDriver {
public:
    void showCheckingForUpdates() override {
        shown.append(QStringLiteral("checking"));
        if (onChecking)
            onChecking();
    }
    void showUpToDate(const QString&) override { shown.append(QStringLiteral("up to date")); }
    QCoro::Task<UpdateChoice> showUpdateFound(const AppcastItem& item, const QString& releaseNotes,
                                              const QString&) override {
        shown.append(QStringLiteral("offer ") + item.version);
        lastNotes = releaseNotes;
        co_return choice;
    }
    void showDownloading(std::function<void()> cancelDownload) override {
        shown.append(QStringLiteral("downloading"));
        cancel = std::move(cancelDownload);
        if (onDownloading)
            onDownloading();
    }
    void showInstalling() override { shown.append(QStringLiteral("installing")); }
    void showError(const QString& sentence) override { shown.append(QStringLiteral("error ") + sentence); }
    void dismiss() override { shown.append(QStringLiteral("dismiss")); }

    UpdateChoice choice = UpdateChoice::Install;
    std::function<void()> onChecking;    // runs as a check starts
    std::function<void()> onDownloading; // runs as the download starts
    std::function<void()> cancel;        // the download's, once it has started
    QStringList shown;
    QString lastNotes;
};
