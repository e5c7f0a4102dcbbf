#pragma once

#include <QString>

// The app's side of the update framework: the two questions the framework asks the app.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual QString feedURLString() = 0;               // the appcast to read
    virtual void updaterWillRelaunchApplication() = 0; // just before the relaunch after an install
};
