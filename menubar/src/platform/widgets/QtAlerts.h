#pragma once

#include "platform/Alerts.h"

// A warning message box that is shown and left to the user; the event loop goes on meanwhile.
class QtAlerts final : public Alerts {
public:
    void showWarning(const QString& message, const QString& details) override;
};
