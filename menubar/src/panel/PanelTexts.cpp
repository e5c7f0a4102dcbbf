/*
 * Turns controller state into display text: the header's status line with its colour, the version
 * label, and the port that a submitted port field asks for.
 */
#include "panel/PanelTexts.h"

#include "platform/DecimalText.h"

StatusLine statusLine(bool isPlistInstalled, bool isWorking, bool isRunning,
                      const std::function<qint64()>& agentPort, std::optional<qint64> loadedPort) {
    // Checks run in order, so not installed outranks working, and working outranks stopped or
    // running.
    if (!isPlistInstalled)
        return isWorking ? StatusLine{QStringLiteral("Installing…"), StatusColor::orange}
                         : StatusLine{QStringLiteral("Not installed"), StatusColor::orange};
    if (isWorking)
        return {QStringLiteral("Working..."), StatusColor::orange};
    if (!isRunning)
        return {QStringLiteral("Stopped"), StatusColor::tertiary};
    // Reached only when installed, idle and running.
    const qint64 onDisk = agentPort();
    // For example loaded 8080 with 8080 on disk gives "Running on port 8080"; loaded 8080 with
    // 9090 on disk gives the restart text.
    if (!loadedPort || *loadedPort == onDisk)
        return {QStringLiteral("Running on port ") + QString::number(onDisk), StatusColor::green};
    return {QStringLiteral("Running on port %1; port %2 applies after a restart").arg(*loadedPort).arg(onDisk),
            StatusColor::green};
}

QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& buildVersion) {
    const QString unknown = QStringLiteral("?");
    return QStringLiteral("v%1 (%2)").arg(shortVersion.value_or(unknown), buildVersion.value_or(unknown));
}

std::optional<qint64> parsePortCommit(const QString& text) {
    const std::optional<qint64> value = parseSignedDecimal(text);
    // For example "0" and "70000" are rejected, while "443" gives 443.
    if (!value || *value < 1 || *value > 65535)
        return std::nullopt;
    return value;
}
