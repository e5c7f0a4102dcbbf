#include "panel/PanelTexts.h"

#include <limits>

StatusLine statusLine(bool isPlistInstalled, bool isWorking, bool isRunning,
                      const std::function<qint64()>& agentPort) {
    if (!isPlistInstalled)
        return isWorking ? StatusLine{QStringLiteral("Installing…"), StatusColor::orange}
                         : StatusLine{QStringLiteral("Not installed"), StatusColor::orange};
    if (isWorking)
        return {QStringLiteral("Working..."), StatusColor::orange};
    if (!isRunning)
        return {QStringLiteral("Stopped"), StatusColor::tertiary};
    return {QStringLiteral("Running on port ") + QString::number(agentPort()), StatusColor::green};
}

QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& buildVersion) {
    const QString unknown = QStringLiteral("?");
    return QStringLiteral("v%1 (%2)").arg(shortVersion.value_or(unknown), buildVersion.value_or(unknown));
}

std::optional<qint64> parsePortCommit(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the sign so that the most negative value still fits.
    qint64 value = 0;
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (negative) {
            if (value < (min + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        } else {
            if (value > (max - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return value;
}
