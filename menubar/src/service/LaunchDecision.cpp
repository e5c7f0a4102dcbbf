#include "platform/BoundedFile.h"
#include "service/ServicePolicy.h"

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

// Whether an agent exists and neither an install nor a move applies: a restart marker or a new
// companion build restarts the running server once.
LaunchDecision restartTests(const LaunchState& state) {
    if (state.restartMarker)
        return LaunchDecision::restartAfterUpdate;
    if (!state.lastServiceBuild)
        return LaunchDecision::restartAfterUpdate;
    return *state.lastServiceBuild == state.appBuild ? LaunchDecision::nothing
                                                     : LaunchDecision::restartAfterUpdate;
}

} // namespace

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
    // Only an agent on the old install location is ever moved, and only to a strictly newer build:
    // a program the user chose stays, however old.
    if (!state.programPath || *state.programPath != legacyServerPath ||
        *state.bundledBinary == legacyServerPath)
        return restartTests(state);
    if (!state.bundledBuild || !state.programBuild)
        return restartTests(state);
    if (*state.programBuild < *state.bundledBuild)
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

} // namespace ServicePolicy
