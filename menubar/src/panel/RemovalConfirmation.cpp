/*
 * Shows a blocking warning dialog asking whether to remove the service, and returns true only when
 * Remove was clicked.
 */
#include "panel/RemovalConfirmation.h"

#include <QMessageBox>
#include <QPushButton>

bool confirmRemoval(QWidget* parent) {
    QMessageBox alert(parent);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QStringLiteral("Remove Service?"));
    alert.setInformativeText(QStringLiteral(
        "This stops the Astrelo server and removes it from Login Items. Your data will not be deleted."));
    QPushButton* remove = alert.addButton(QStringLiteral("Remove"), QMessageBox::AcceptRole);
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return picks Remove and Escape picks Cancel; any outcome but Remove yields false.
    alert.setDefaultButton(remove);
    alert.setEscapeButton(cancel);
    alert.exec();
    return alert.clickedButton() == remove;
}
