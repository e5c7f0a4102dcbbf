/*
 * Starts the installed program as a detached process that is told which copy it replaces, and
 * quits the running copy on a later turn of the event loop.
 */
#include "platform/updater/UpdaterEnvironment.h"

#include "platform/BundleInfo.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

bool UpdaterEnvironment::startProgram(const QString& bundlePath) {
    // When the bundle's info has no CFBundleExecutable entry, the running application's name is
    // used as the program's file name.
    const QString executable = BundleInfo(bundlePath)
                                   .infoString(QStringLiteral("CFBundleExecutable"))
                                   .value_or(QCoreApplication::applicationName());
    QProcess program;
    program.setProgram(bundlePath + QStringLiteral("/Contents/MacOS/") + executable);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The new process receives this process's id in decimal under the takeover variable.
    environment.insert(QString::fromLatin1(takeOverVariable), QString::number(QCoreApplication::applicationPid()));
    program.setProcessEnvironment(environment);
    return program.startDetached();
}

void UpdaterEnvironment::quitApplication() {
    // The zero timer makes the quit run only after the caller has returned to the event loop.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}
