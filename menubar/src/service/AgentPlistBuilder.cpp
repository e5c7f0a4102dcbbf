#include "platform/PropertyList.h"
#include "service/ServicePolicy.h"

#include <algorithm>

namespace ServicePolicy {

const QMap<QString, QString>& runtimeOptionDefaults() {
    // Kept for the server's runtime options; our native server reads none.
    static const QMap<QString, QString> defaults{
        {QStringLiteral("ASTRELO_RUNTIME_OPTIONS"), QStringLiteral("--openssl-legacy-provider")}};
    return defaults;
}

namespace {

// The environment only when every value is text; any other value makes the whole of it unusable.
QVariantMap textEnvironment(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap environment = value.toMap();
    const bool allText = std::all_of(environment.cbegin(), environment.cend(), PropertyList::isText);
    return allText ? environment : QVariantMap();
}

} // namespace

QVariantMap buildAgentPlist(const std::optional<QVariantMap>& existing, const QString& label,
                            const QString& programPath, const QString& defaultDataDir, const QString& logDir,
                            const QMap<QString, QString>& environmentDefaults) {
    QVariantMap plist = existing.value_or(QVariantMap());
    QVariantMap environment = textEnvironment(plist.value(QStringLiteral("EnvironmentVariables")));

    const QString dataDir = environment.contains(QStringLiteral("DATA_DIR"))
                                ? environment.value(QStringLiteral("DATA_DIR")).toString()
                                : defaultDataDir;
    environment.insert(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    if (!environment.contains(QStringLiteral("PORT")))
        environment.insert(QStringLiteral("PORT"), QStringLiteral("8080"));
    environment.insert(QStringLiteral("DATA_DIR"), dataDir);
    for (auto it = environmentDefaults.cbegin(); it != environmentDefaults.cend(); ++it) {
        if (!environment.contains(it.key()))
            environment.insert(it.key(), it.value());
    }

    plist.insert(QStringLiteral("Label"), label);
    plist.insert(QStringLiteral("ProgramArguments"), QVariantList{programPath});
    plist.insert(QStringLiteral("WorkingDirectory"), dataDir);
    plist.insert(QStringLiteral("EnvironmentVariables"), environment);
    if (!plist.contains(QStringLiteral("RunAtLoad")))
        plist.insert(QStringLiteral("RunAtLoad"), true);
    if (!plist.contains(QStringLiteral("KeepAlive")))
        plist.insert(QStringLiteral("KeepAlive"), QVariantMap{{QStringLiteral("Crashed"), true}});
    plist.insert(QStringLiteral("StandardOutPath"), logDir + QStringLiteral("/stdout.log"));
    plist.insert(QStringLiteral("StandardErrorPath"), logDir + QStringLiteral("/stderr.log"));
    return plist;
}

} // namespace ServicePolicy
