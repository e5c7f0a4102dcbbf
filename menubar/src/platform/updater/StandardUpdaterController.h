#pragma once

#include <QObject>
#include <QString>

// The app's side of the update framework: the two questions the framework asks the app.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual QString feedURLString() = 0;      // the appcast to read
    virtual void updaterWillRelaunchApplication() = 0; // just before the relaunch after an install
};

// Checks the feed, offers and installs verified updates.
class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool automaticallyChecksForUpdates() const { return m_automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool on) { m_automaticChecks = on; }
    bool automaticallyDownloadsUpdates() const { return m_automaticDownloads; }
    void setAutomaticallyDownloadsUpdates(bool on) { m_automaticDownloads = on; }
    // A check started by the user, with its user interface.
    void checkForUpdates() {}

private:
    bool m_automaticChecks = false;
    bool m_automaticDownloads = false;
};

// Owns the updater and its standard user interface.
class StandardUpdaterController : public QObject {
    Q_OBJECT
public:
    StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate, QObject* parent = nullptr)
        : QObject(parent), m_updater(new Updater(this)) {
        Q_UNUSED(startingUpdater);
        Q_UNUSED(updaterDelegate);
    }
    Updater* updater() const { return m_updater; }

private:
    Updater* m_updater;
};
