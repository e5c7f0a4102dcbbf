#pragma once

#include <QCoroTask>
#include <QString>

// The companion registered to start at login. Callers ignore failures.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool registerApp() = 0;
    virtual QCoro::Task<bool> unregisterApp() = 0;
};

// A freedesktop autostart entry (XDG_CONFIG_HOME, else ~/.config, /autostart) that starts the
// given executable.
class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(QString executablePath);
    static QString entryPath(); // where the entry lives
    bool registerApp() override;
    QCoro::Task<bool> unregisterApp() override;

private:
    QString m_executablePath;
};
