/*
 * Declares a QObject that creates one Updater in its constructor and gives callers access to it,
 * so that the updater's lifetime follows the controller's.
 */
#pragma once

#include "platform/updater/Updater.h"
#include "platform/updater/UpdaterDelegate.h"
#include "platform/updater/UpdaterEnvironment.h"
#include "platform/updater/UserDriver.h"

#include <QObject>
#include <memory>

// Owns the updater and its standard user interface (windows, unless a driver is given).
class StandardUpdaterController : public QObject {
    Q_OBJECT
public:
    StandardUpdaterController(UpdaterEnvironment environment, bool startingUpdater,
                              UpdaterDelegate* updaterDelegate,
                              std::shared_ptr<UpdaterUserDriver> userDriver = nullptr,
                              QObject* parent = nullptr);

    Updater* updater() const { return m_updater; }
    // Forwards to the updater. It is meant for a controller that was built with startingUpdater
    // false.
    void startUpdater() { m_updater->startUpdater(); }

private:
    // Set once in the constructor and owned through Qt parenting, not deleted by hand.
    Updater* m_updater;
};
