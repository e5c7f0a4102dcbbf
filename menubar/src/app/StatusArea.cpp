#include "app/StatusArea.h"

#include <QSystemTrayIcon>

namespace {

// Asking is cheap: on X11 the answer is the tray manager selection's owner, one round trip while
// there is none and a cached window once there is.
constexpr int recheckIntervalMs = 1000;

} // namespace

SystemTrayArea::SystemTrayArea(QObject* parent)
    : StatusArea(parent), m_available(QSystemTrayIcon::isSystemTrayAvailable()) {
    // No platform signal tells every desktop's tray coming and going, so the answer is asked again.
    m_watch.setInterval(recheckIntervalMs);
    connect(&m_watch, &QTimer::timeout, this, &SystemTrayArea::recheck);
    m_watch.start();
}

void SystemTrayArea::recheck() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_available)
        return;
    m_available = available;
    emit availabilityChanged(available);
}
