#pragma once

#include "platform/updater/UserDriver.h"

#include <QObject>

class QDialog;

// Holds the user's answer to an offered update for the coroutine that awaits `chosen`, from
// whichever end of the offer's window comes first. It lives in that coroutine's frame, apart from
// the window, so that the answer arrives however the window goes, deleted or not.
class UpdateChoiceSlot : public QObject {
    Q_OBJECT
public:
    // The first choice holds; later ones are ignored.
    void choose(UpdateChoice choice);
    bool hasChoice() const { return m_chosen; }
    UpdateChoice choice() const { return m_choice; }
    // A window that is closed (Esc, its close button, done()) or destroyed without a choice
    // answers "later".
    void follow(QDialog* window);

signals:
    void chosen();

private:
    bool m_chosen = false;
    UpdateChoice m_choice = UpdateChoice::RemindLater;
};
