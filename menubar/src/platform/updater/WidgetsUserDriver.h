#pragma once

#include "platform/updater/UserDriver.h"

#include <QPointer>

class QDialog;
class QMessageBox;

// The standard windows of the updater: a progress note while checking or installing, the result,
// and the offer with its release notes.
class WidgetsUserDriver final : public UpdaterUserDriver {
public:
    ~WidgetsUserDriver() override;
    void showCheckingForUpdates() override;
    void showUpToDate(const QString& installedDisplayVersion) override;
    QCoro::Task<UpdateChoice> showUpdateFound(const AppcastItem& item, const QString& releaseNotes,
                                              const QString& installedDisplayVersion) override;
    void showInstalling() override;
    void showError(const QString& sentence) override;
    void dismiss() override;

private:
    void showNote(const QString& text, bool withButton, bool warning = false);

    QPointer<QDialog> m_window;
};
