#include "update/UpdateController.h"

// Placeholder until the update controller lands.
UpdateController::UpdateController(std::function<QUrl()> serverURLProvider, const ServiceController& service,
                                   QObject* parent)
    : QObject(parent), m_serverURLProvider(std::move(serverURLProvider)), m_service(service) {
    m_updaterController = new StandardUpdaterController(true, this, this);
}
UpdateController::~UpdateController() = default;
QString UpdateController::feedURLString() { return {}; }
void UpdateController::updaterWillRelaunchApplication() {}
