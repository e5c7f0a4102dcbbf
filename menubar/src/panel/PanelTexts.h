#pragma once

#include <QString>
#include <functional>
#include <optional>

// The panel's derived texts, as plain functions of the controller's state.

enum class StatusColor { orange, tertiary, green };

struct StatusLine {
    QString text;
    StatusColor color = StatusColor::orange;
    bool operator==(const StatusLine&) const = default;
};

// The header's status line. The agent's port is read only for the running text, and read anew each
// time. A running server shows the port of the job launchd holds (`loadedPort`), where it listens,
// and the port on disk only as the one that applies after a restart when the two differ; without a
// loaded port the one on disk stands.
StatusLine statusLine(bool isPlistInstalled, bool isWorking, bool isRunning,
                      const std::function<qint64()>& agentPort,
                      std::optional<qint64> loadedPort = std::nullopt);

// "v<short version> (<build>)", with "?" for an entry that is missing or not text.
QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& buildVersion);

// The port that a submitted port field asks for, or nothing when the text must be rejected: an
// optional sign and ASCII digits only, in the signed 64-bit range, then 1 to 65535.
std::optional<qint64> parsePortCommit(const QString& text);
