#pragma once

#include <QObject>
#include <QTimer>

// Whether the desktop has a status area (a system tray) to hold the item. It can come and go while
// the companion runs: at login the companion often starts before the desktop's panel.
class StatusArea : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isAvailable() const = 0;

signals:
    void availabilityChanged(bool available);
};

// The desktop's system tray, watched for as long as the object lives.
class SystemTrayArea final : public StatusArea {
    Q_OBJECT
public:
    explicit SystemTrayArea(QObject* parent = nullptr);
    bool isAvailable() const override { return m_available; }

private:
    void recheck();

    bool m_available = false;
    QTimer m_watch;
};
