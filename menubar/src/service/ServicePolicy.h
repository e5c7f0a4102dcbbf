#pragma once

#include "platform/PropertyList.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// Pure rules of the service: the start-up decision, the build number of a server program and the
// agent property-list builder.
namespace ServicePolicy {

inline const QString shippedServerFolder = QStringLiteral("Contents/Helpers");
inline const QString legacyServerFolder = QStringLiteral("/Library/Astrelo");
inline const QString legacyServerPath = QStringLiteral("/Library/Astrelo/astrelo");
inline const QStringList serverProgramNames = {QStringLiteral("astrelo"), QStringLiteral("astrelo-server"),
                                               QStringLiteral("server"), QStringLiteral("AstreloServer")};
inline const QString buildInfoFileName = QStringLiteral("package.json");
inline const QString buildNumberKey = QStringLiteral("buildNumber");
inline const QString restartMarkerName = QStringLiteral("updates/service-restart-pending");

// The facts gathered once per start of the companion.
struct LaunchState {
    bool plistInstalled = false;
    bool removedByUser = false;
    std::optional<QString> bundledBinary;
    std::optional<QString> programPath;
    bool programExists = true;
    std::optional<qint64> programBuild;
    std::optional<qint64> bundledBuild;
    bool restartMarker = false;
    std::optional<QString> lastServiceBuild;
    QString appBuild;
    // bundledBinary lies in this app's own folder (not the legacy one).
    bool bundledInApp = false;
    // The job launchd holds, when it holds one: the program it runs and the port it was given.
    // The file may say otherwise by now (a hand edit, a port change cut short).
    std::optional<QString> loadedProgram;
    std::optional<qint64> loadedPort;
    // The port the property list names (8080 without one).
    qint64 filePort = 8080;
};

// reloadAgent: launchd runs another port or program than the property list names; stop and start
// the agent so that the file, which the user or the last operation wrote, applies.
enum class LaunchDecision { installBundled, moveToBundled, restartAfterUpdate, nothing, reloadAgent };

// A server program in another copy of the app: a name of serverProgramNames in a folder ending in
// shippedServerFolder.
bool isShippedServerPath(const QString& path);

LaunchDecision decide(const LaunchState& state);

// The whole-number "buildNumber" of the package.json beside a server program; nothing otherwise.
std::optional<qint64> readBuildNumber(const QString& programPath);

// The runtime-options variable and its value, added to the agent's environment only when missing.
const QMap<QString, QString>& runtimeOptionDefaults();

// The agent property list for a program: the existing file (a dictionary) with only the keys the
// service sets changed in place, or a new one.
PropertyList::Document buildAgentPlist(const std::optional<PropertyList::Document>& existing,
                                       const QString& label, const QString& programPath,
                                       const QString& defaultDataDir, const QString& logDir,
                                       const QMap<QString, QString>& environmentDefaults);

} // namespace ServicePolicy
