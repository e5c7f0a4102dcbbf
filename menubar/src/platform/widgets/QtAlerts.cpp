/*
 * Shows a non-modal warning with its details and returns at once; the box deletes itself when the
 * user closes it.
 */
#include "platform/widgets/QtAlerts.h"

#include <QMessageBox>

void QtAlerts::showWarning(const QString& message, const QString& details) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Astrelo"), message, QMessageBox::Ok);
    box->setInformativeText(details);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->raise();
    box->activateWindow();
}
