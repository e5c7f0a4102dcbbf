/*
 * Builds the agent's property list on top of the existing one. Label, program, working directory
 * and both log paths are set every time; environment entries, RunAtLoad and KeepAlive keep what
 * the file already had and only gain defaults where a key is missing. AgentPlist::writeAgentPlist
 * encodes and writes the result.
 */
#include "platform/PropertyList.h"
#include "service/ServicePolicy.h"

namespace ServicePolicy {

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
    // An existing file that is not a dictionary is replaced by an empty document.
    PropertyList::Document document =
        existing && existing->isDictionary() ? *existing : PropertyList::Document();
    PropertyList::Dictionary plist = document.root();
    const QString environmentKey = QStringLiteral("EnvironmentVariables");

    // The environment is kept only when every value is text; any other value makes the whole of
    // it unusable.
    std::optional<PropertyList::Dictionary> kept = plist.dictionary(environmentKey);
    if (kept && !kept->allValuesText())
        kept.reset();
    // DATA_DIR of a usable environment, else the default, sets the working directory too.
    const QString dataDir =
        (kept ? kept->text(QStringLiteral("DATA_DIR")) : std::nullopt).value_or(defaultDataDir);

    plist.setText(QStringLiteral("Label"), label);
    plist.setTextList(QStringLiteral("ProgramArguments"), {programPath});
    plist.setText(QStringLiteral("WorkingDirectory"), dataDir);

    // A discarded environment is replaced by an empty dictionary, and the defaults below fill it.
    PropertyList::Dictionary environment = kept ? *kept : plist.setEmptyDictionary(environmentKey);
    // NODE_ENV is overwritten on every build, unlike PORT and DATA_DIR, which are set only when
    // missing.
    environment.setText(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    if (!environment.contains(QStringLiteral("PORT")))
        environment.setText(QStringLiteral("PORT"), QStringLiteral("8080"));
    if (!environment.contains(QStringLiteral("DATA_DIR")))
        environment.setText(QStringLiteral("DATA_DIR"), dataDir);
    for (auto it = environmentDefaults.cbegin(); it != environmentDefaults.cend(); ++it) {
        // Defaults fill only missing names; a value the user set stays.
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
