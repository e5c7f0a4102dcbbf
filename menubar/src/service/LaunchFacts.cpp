#include "service/LaunchFacts.h"

#include "platform/UserDefaults.h"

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

LaunchFacts::LaunchFacts(AgentPlist plist, BundleInfo bundle, QString legacyServerFolder,
                         std::shared_ptr<UserDefaults> defaults)
    : m_plist(std::move(plist)), m_bundle(std::move(bundle)), m_legacyServerFolder(std::move(legacyServerFolder)),
      m_defaults(std::move(defaults)) {}

std::optional<QString> LaunchFacts::findBundledServer() const {
    const QStringList folders = {QDir(m_bundle.bundlePath()).filePath(ServicePolicy::shippedServerFolder),
                                 m_legacyServerFolder};
    for (const QString& folder : folders) {
        for (const QString& name : ServicePolicy::serverProgramNames) {
            const QString candidate = QDir(folder).filePath(name);
            if (isExecutableFile(candidate))
                return QDir::cleanPath(candidate);
        }
    }
    return std::nullopt;
}

bool LaunchFacts::consumeRestartMarker() const {
    const QString marker = QDir(m_plist.dataFolder()).filePath(ServicePolicy::restartMarkerName);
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

ServicePolicy::LaunchState LaunchFacts::gatherLaunchState(bool plistInstalled,
                                                          const std::optional<AgentJob>& loaded) const {
    ServicePolicy::LaunchState state;
    state.restartMarker = consumeRestartMarker();
    if (plistInstalled)
        m_defaults->setBool(serviceRemovedByUserKey, false);
    const std::optional<QString> bundled = findBundledServer();
    const std::optional<QStringList> programArguments = m_plist.programArguments();

    state.appBuild = m_bundle.infoString(QStringLiteral("CFBundleVersion")).value_or(QString());
    state.plistInstalled = plistInstalled;
    state.removedByUser = m_defaults->boolForKey(serviceRemovedByUserKey);
    state.bundledBinary = bundled;
    if (programArguments && !programArguments->isEmpty()) {
        state.programPath = programArguments->first();
        state.programExists = isExecutableFile(*state.programPath);
        state.programBuild = ServicePolicy::readBuildNumber(*state.programPath);
    }
    if (state.bundledBinary)
        state.bundledBuild = ServicePolicy::readBuildNumber(*state.bundledBinary);
    state.lastServiceBuild = m_defaults->stringForKey(serviceBuildKey);
    const QString ownHelpers =
        QDir::cleanPath(QDir(m_bundle.bundlePath()).filePath(ServicePolicy::shippedServerFolder));
    state.bundledInApp = bundled && QFileInfo(*bundled).path() == ownHelpers;
    if (loaded) {
        if (!loaded->program.isEmpty())
            state.loadedProgram = loaded->program;
        state.loadedPort = loaded->port();
    }
    state.filePort = m_plist.readAgentPort();
    return state;
}
