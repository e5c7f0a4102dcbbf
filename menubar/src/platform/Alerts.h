#pragma once

#include <QString>

// Tells the user of a failure in a window of its own, without waiting for an answer.
class Alerts {
public:
    virtual ~Alerts() = default;
    virtual void showWarning(const QString& message, const QString& details) = 0;
};
