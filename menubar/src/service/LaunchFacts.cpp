#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "service/ServiceController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A regular file the user may execute; a folder with the execute bit is not a program.
bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

std::optional<QString> ServiceController::findBundledServer() const {
    const QStringList folders = {QDir(m_env.bundle.bundlePath()).filePath(ServicePolicy::shippedServerFolder),
                                 m_env.legacyServerFolder};
    for (const QString& folder : folders) {
        for (const QString& name : ServicePolicy::serverProgramNames) {
            const QString candidate = QDir(folder).filePath(name);
            if (isExecutableFile(candidate))
                return QDir::cleanPath(candidate);
        }
    }
    return std::nullopt;
}

bool ServiceController::consumeRestartMarker() {
    const QString marker = QDir(dataDir()).filePath(ServicePolicy::restartMarkerName);
    const QFileInfo info(marker);
    if (!info.exists())
        return false;
    // Only its presence counts; a marker that cannot be removed still counts once more next time.
    if (info.isDir() && !info.isSymLink())
        QDir(marker).removeRecursively();
    else
        QFile::remove(marker);
    return true;
}

ServicePolicy::LaunchState ServiceController::gatherLaunchState() {
    ServicePolicy::LaunchState state;
    state.restartMarker = consumeRestartMarker();
    if (isPlistInstalled())
        m_env.defaults->setBool(serviceRemovedByUserKey, false);
    const std::optional<QString> bundled = findBundledServer();

    QStringList programArguments;
    bool hasProgramArguments = false;
    if (const auto plist = readAgentPlist()) {
        const QVariant arguments = plist->value(QStringLiteral("ProgramArguments"));
        if (arguments.typeId() == QMetaType::QVariantList) {
            hasProgramArguments = true;
            for (const QVariant& argument : arguments.toList()) {
                if (!PropertyList::isText(argument)) {
                    hasProgramArguments = false;
                    break;
                }
                programArguments.append(argument.toString());
            }
        }
    }

    state.appBuild = m_env.bundle.infoString(QStringLiteral("CFBundleVersion")).value_or(QString());
    state.plistInstalled = isPlistInstalled();
    state.removedByUser = m_env.defaults->boolForKey(serviceRemovedByUserKey);
    state.bundledBinary = bundled;
    if (hasProgramArguments && !programArguments.isEmpty()) {
        state.programPath = programArguments.first();
        state.programExists = isExecutableFile(*state.programPath);
        state.programBuild = ServicePolicy::readBuildNumber(*state.programPath);
    }
    if (state.bundledBinary)
        state.bundledBuild = ServicePolicy::readBuildNumber(*state.bundledBinary);
    state.lastServiceBuild = m_env.defaults->stringForKey(serviceBuildKey);
    return state;
}
