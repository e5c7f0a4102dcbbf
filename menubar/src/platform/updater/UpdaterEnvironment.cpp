#include "platform/updater/UpdaterEnvironment.h"

#include "platform/BundleInfo.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

bool UpdaterEnvironment::relaunchAndQuit(const QString& bundlePath) {
    const QString executable = BundleInfo(bundlePath)
                                   .infoString(QStringLiteral("CFBundleExecutable"))
                                   .value_or(QCoreApplication::applicationName());
    if (!QProcess::startDetached(bundlePath + QStringLiteral("/Contents/MacOS/") + executable, {}))
        return false;
    // After the caller has returned, so that the check in progress ends in order.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    return true;
}
