/*
 * Wraps another Workspace and passes both calls through to it. When it fails to open a local file,
 * a warning goes out through Alerts with the file's name and its full native path.
 */
#include "app/ReportingWorkspace.h"

#include "platform/Alerts.h"

#include <QDir>
#include <QFileInfo>

ReportingWorkspace::ReportingWorkspace(std::shared_ptr<Workspace> desktop, std::shared_ptr<Alerts> alerts)
    : m_desktop(std::move(desktop)), m_alerts(std::move(alerts)) {}

bool ReportingWorkspace::openUrl(const QUrl& url) {
    const bool opened = m_desktop->openUrl(url);
    // Remote addresses, or no Alerts object, give no warning; the result is returned unchanged
    // either way.
    if (!opened && url.isLocalFile() && m_alerts) {
        const QString path = url.toLocalFile();
        m_alerts->showWarning(
            QStringLiteral("No program on this desktop opens \"%1\".").arg(QFileInfo(path).fileName()),
            QStringLiteral("The file is saved at %1.").arg(QDir::toNativeSeparators(path)));
    }
    return opened;
}

void ReportingWorkspace::activateApp() {
    m_desktop->activateApp();
}
