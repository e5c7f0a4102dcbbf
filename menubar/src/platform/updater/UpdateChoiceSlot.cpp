/*
 * Records the first answer to an offered update and signals it. A dialog that ends without an
 * answer records RemindLater.
 */
#include "platform/updater/UpdateChoiceSlot.h"

#include <QDialog>

void UpdateChoiceSlot::choose(UpdateChoice choice) {
    if (m_chosen)
        return;
    m_chosen = true;
    m_choice = choice;
    emit chosen();
}

void UpdateChoiceSlot::follow(QDialog* window) {
    connect(window, &QDialog::finished, this, [this] { choose(UpdateChoice::RemindLater); });
    // Both ends of the window are followed; whichever one arrives second finds the choice already
    // made and changes nothing.
    connect(window, &QObject::destroyed, this, [this] { choose(UpdateChoice::RemindLater); });
}
