#pragma once

#include "platform/updater/UserDriver.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>

class QDialog;

// The standard windows of the updater: a progress note while checking, downloading (with Cancel)
// or installing, the result, and the offer with its release notes. What the feed says (versions,
// addresses) is shown as plain text of a sane length.
class WidgetsUserDriver final : public UpdaterUserDriver {
public:
    ~WidgetsUserDriver() override;
    void showCheckingForUpdates() override;
    void showUpToDate(const QString& installedDisplayVersion) override;
    QCoro::Task<UpdateChoice> showUpdateFound(const AppcastItem& item, const QString& releaseNotes,
                                              const QString& installedDisplayVersion) override;
    void showDownloading(std::function<void()> cancel) override;
    void showInstalling() override;
    void showError(const QString& sentence) override;
    void dismiss() override;

private:
    QMessageBox* showNote(const QString& text, QMessageBox::StandardButtons buttons, bool warning = false);

    QPointer<QDialog> m_window;
    QMetaObject::Connection m_cancelOnClose; // the downloading note's: its end by the user cancels
};
