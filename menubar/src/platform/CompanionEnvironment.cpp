#include "platform/CompanionEnvironment.h"

#include "platform/LoginItem.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <unistd.h>

namespace {

QString systemLaunchctlPath(const BundleInfo& bundle) {
    const QString overridden = qEnvironmentVariable("ASTRELO_LAUNCHCTL");
    if (!overridden.isEmpty())
        return overridden;
#ifndef Q_OS_MACOS
    // Away from macOS the app folder carries the launchd stand-in.
    const QString helper = bundle.bundlePath() + QStringLiteral("/Contents/Helpers/launchctl");
    if (QFileInfo(helper).isFile())
        return helper;
#else
    Q_UNUSED(bundle);
#endif
    return QStringLiteral("/bin/launchctl");
}

// The user's own temporary folder. macOS gives each user a private one; elsewhere the system's
// is shared by every user, so the private runtime folder serves when there is one.
QString userTemporaryFolder() {
#ifndef Q_OS_MACOS
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime;
#endif
    return QDir::tempPath();
}

} // namespace

CompanionEnvironment CompanionEnvironment::system() {
    CompanionEnvironment env;
    env.homeDir = QDir::homePath();
    env.tempDir = userTemporaryFolder();
    env.bundle = BundleInfo::main();
    env.launchctlPath = systemLaunchctlPath(env.bundle);
    env.userId = [] {
        return static_cast<std::uint32_t>(::getuid());
    };
    env.runner = std::make_shared<SystemProcessRunner>();
    env.pause = realPause();
    env.defaults = std::make_shared<SettingsUserDefaults>();
    const QString executable =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    env.loginItem = std::make_shared<AutostartLoginItem>(executable);
    env.workspace = std::make_shared<DesktopWorkspace>();
    env.diagnostics = DiagnosticCommands::forThisSystem();
    return env;
}
