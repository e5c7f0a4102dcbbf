/*
 * Builds the controller's updater and optionally starts it. The updater is created as a child of
 * this object, so it is destroyed with the controller. When no user driver is passed, a
 * WidgetsUserDriver is made in its place.
 */
#include "platform/updater/StandardUpdaterController.h"

#include "platform/updater/WidgetsUserDriver.h"

StandardUpdaterController::StandardUpdaterController(UpdaterEnvironment environment, bool startingUpdater,
                                                     UpdaterDelegate* updaterDelegate,
                                                     std::shared_ptr<UpdaterUserDriver> userDriver,
                                                     QObject* parent)
    : QObject(parent),
      m_updater(new Updater(std::move(environment), updaterDelegate,
                            userDriver ? std::move(userDriver) : std::make_shared<WidgetsUserDriver>(),
                            this)) {
    // With startingUpdater false, nothing runs until startUpdater() is called on the controller.
    if (startingUpdater)
        m_updater->startUpdater();
}
