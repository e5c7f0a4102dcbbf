#pragma once

#include "platform/updater/StandardUpdaterController.h"

#include <QObject>
#include <QUrl>
#include <functional>

class ServiceController;

// Keeps the companion up to date and follows the server's update settings and apply requests.
class UpdateController : public QObject, public UpdaterDelegate {
    Q_OBJECT
public:
    // The data folder and the platform come from the service controller, which outlives this object.
    UpdateController(std::function<QUrl()> serverURLProvider, const ServiceController& service,
                     QObject* parent = nullptr);
    ~UpdateController() override;

    StandardUpdaterController* updaterController() const { return m_updaterController; }

    QString feedURLString() override;
    void updaterWillRelaunchApplication() override;

private:
    std::function<QUrl()> m_serverURLProvider;
    const ServiceController& m_service;
    StandardUpdaterController* m_updaterController = nullptr;
};
