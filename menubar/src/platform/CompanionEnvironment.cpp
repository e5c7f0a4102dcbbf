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

} // namespace

CompanionEnvironment CompanionEnvironment::system() {
    CompanionEnvironment env;
    env.homeDir = QDir::homePath();
    env.tempDir = QDir::tempPath();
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
