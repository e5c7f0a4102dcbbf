#include "service/ServicePolicy.h"

#include "platform/BoundedFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <limits>

namespace ServicePolicy {

namespace {

// A real package.json takes well under a KiB.
constexpr qint64 maxBuildInfoBytes = 1 << 20;

// What launchd runs is not what the file names: the file applies once the agent is loaded again.
bool loadedJobDiffers(const LaunchState& state) {
    if (state.loadedPort && *state.loadedPort != state.filePort)
        return true;
    return state.loadedProgram && state.programPath && *state.loadedProgram != *state.programPath;
}

// Whether an agent exists and neither an install nor a move applies: a restart marker or a new
// companion build restarts the running server once.
LaunchDecision restartTests(const LaunchState& state) {
    if (loadedJobDiffers(state))
        return LaunchDecision::reloadAgent;
    if (state.restartMarker)
        return LaunchDecision::restartAfterUpdate;
    if (!state.lastServiceBuild)
        return LaunchDecision::restartAfterUpdate;
    return *state.lastServiceBuild == state.appBuild ? LaunchDecision::nothing
                                                     : LaunchDecision::restartAfterUpdate;
}

} // namespace

bool isShippedServerPath(const QString& path) {
    const QFileInfo program(path);
    return serverProgramNames.contains(program.fileName()) &&
           QDir::cleanPath(program.path()).endsWith(u'/' + shippedServerFolder);
}

LaunchDecision decide(const LaunchState& state) {
    if (!state.plistInstalled) {
        if (!state.bundledBinary || state.removedByUser)
            return LaunchDecision::nothing;
        return LaunchDecision::installBundled;
    }
    if (!state.bundledBinary)
        return restartTests(state);
    if (!state.programExists)
        return LaunchDecision::installBundled;
    // The server of another copy of the app (an older build left beside this one) is moved to
    // this app's own, unless it is known to be newer: what runs is what launchd holds.
    const std::optional<QString> runs = state.loadedProgram ? state.loadedProgram : state.programPath;
    if (state.bundledInApp && runs && *runs != *state.bundledBinary && isShippedServerPath(*runs) &&
        !(state.programBuild && state.bundledBuild && *state.programBuild > *state.bundledBuild))
        return LaunchDecision::moveToBundled;
    // Otherwise only an agent on the old install location is ever moved, and only to a strictly
    // newer build: a program the user chose stays, however old.
    if (state.programPath && *state.programPath == legacyServerPath && *state.bundledBinary != legacyServerPath &&
        state.bundledBuild && state.programBuild && *state.programBuild < *state.bundledBuild)
        return LaunchDecision::moveToBundled;
    return restartTests(state);
}

std::optional<qint64> readBuildNumber(const QString& programPath) {
    const std::optional<QByteArray> text =
        readRegularFile(QFileInfo(programPath).dir().filePath(buildInfoFileName), maxBuildInfoBytes);
    if (!text)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue value = document.object().value(buildNumberKey);
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() gives the fallback for fractions and values outside qint64; two different
    // fallbacks tell a real value from a refused one.
    const qint64 low = value.toInteger(std::numeric_limits<qint64>::min());
    const qint64 high = value.toInteger(std::numeric_limits<qint64>::max());
    if (low != high)
        return std::nullopt;
    return low;
}

const QMap<QString, QString>& runtimeOptionDefaults() {
    // Kept for the server's runtime options; our native server reads none.
    static const QMap<QString, QString> defaults{
        {QStringLiteral("ASTRELO_RUNTIME_OPTIONS"), QStringLiteral("--openssl-legacy-provider")}};
    return defaults;
}

PropertyList::Document buildAgentPlist(const std::optional<PropertyList::Document>& existing,
                                       const QString& label, const QString& programPath,
                                       const QString& defaultDataDir, const QString& logDir,
                                       const QMap<QString, QString>& environmentDefaults) {
    PropertyList::Document document =
        existing && existing->isDictionary() ? *existing : PropertyList::Document();
    PropertyList::Dictionary plist = document.root();
    const QString environmentKey = QStringLiteral("EnvironmentVariables");

    // The environment is kept whole, whatever its values: launchd passes on its text entries and
    // leaves the others out, and the user's PORT and DATA_DIR above all must survive an odd entry.
    const std::optional<PropertyList::Dictionary> kept = plist.dictionary(environmentKey);
    const QString dataDir =
        (kept ? kept->text(QStringLiteral("DATA_DIR")) : std::nullopt).value_or(defaultDataDir);

    plist.setText(QStringLiteral("Label"), label);
    plist.setTextList(QStringLiteral("ProgramArguments"), {programPath});
    plist.setText(QStringLiteral("WorkingDirectory"), dataDir);

    PropertyList::Dictionary environment = kept ? *kept : plist.setEmptyDictionary(environmentKey);
    environment.setText(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    // A PORT or DATA_DIR that is no text counts as missing: launchd would not pass it on.
    if (!environment.text(QStringLiteral("PORT")))
        environment.setText(QStringLiteral("PORT"), QStringLiteral("8080"));
    if (!environment.text(QStringLiteral("DATA_DIR")))
        environment.setText(QStringLiteral("DATA_DIR"), dataDir);
    for (auto it = environmentDefaults.cbegin(); it != environmentDefaults.cend(); ++it) {
        if (!environment.contains(it.key()))
            environment.setText(it.key(), it.value());
    }

    if (!plist.contains(QStringLiteral("RunAtLoad")))
        plist.setBool(QStringLiteral("RunAtLoad"), true);
    if (!plist.contains(QStringLiteral("KeepAlive")))
        plist.setEmptyDictionary(QStringLiteral("KeepAlive")).setBool(QStringLiteral("Crashed"), true);
    plist.setText(QStringLiteral("StandardOutPath"), logDir + QStringLiteral("/stdout.log"));
    plist.setText(QStringLiteral("StandardErrorPath"), logDir + QStringLiteral("/stderr.log"));
    return document;
}

} // namespace ServicePolicy
