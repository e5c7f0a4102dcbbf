#pragma once

#include "platform/PropertyList.h"

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <optional>

// Pure rules of the service: the start-up decision and the agent property-list builder.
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
};

enum class LaunchDecision { installBundled, moveToBundled, restartAfterUpdate, nothing };

LaunchDecision decide(const LaunchState& state);

// The whole-number "buildNumber" of the package.json beside a server program; nothing otherwise.
std::optional<qint64> readBuildNumber(const QString& programPath);

// What "list" shows of the agent: launchd holds it, and the server process runs (a "PID" entry).
bool listedWithProcess(qint32 status, const QString& listOutput);
// The raw wait status of the program's last exit, from the "LastExitStatus" entry of "list".
std::optional<qint64> lastExitStatus(const QString& listOutput);
// The last line of a log that holds text, without its line end.
QString lastLogLine(const QByteArray& logTail);
// Why a started server has no process, in words a user can act on: how it last ended (a raw wait
// status, as launchd lists it) and the last line it wrote to standard error.
QString serverNotRunningText(std::optional<qint64> waitStatus, const QString& lastErrorLine);
// The number the error log line gives for that ending: the exit code, 128 plus the signal for a
// program killed by one, -1 when nothing is known.
int serverExitCode(std::optional<qint64> waitStatus);

// The runtime-options variable and its value, added to the agent's environment only when missing.
const QMap<QString, QString>& runtimeOptionDefaults();

// The agent property list for a program: the existing file (a dictionary) with only the keys the
// service sets changed in place, or a new one.
PropertyList::Document buildAgentPlist(const std::optional<PropertyList::Document>& existing,
                                       const QString& label, const QString& programPath,
                                       const QString& defaultDataDir, const QString& logDir,
                                       const QMap<QString, QString>& environmentDefaults);

} // namespace ServicePolicy
