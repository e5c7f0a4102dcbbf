#pragma once

#include "platform/PropertyList.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

// The agent's property list in the user's LaunchAgents folder, and the folders it names: read
// anew at every use (another writer may have changed it), written whole as XML.
class AgentPlist {
public:
    explicit AgentPlist(const QString& homeDir);

    // ~/Library/LaunchAgents/com.astrelo.app.plist
    const QString& agentPlistPath() const { return m_path; }
    const QString& launchAgentsDir() const { return m_launchAgentsDir; }
    // ~/Library/Logs/Astrelo, where the agent's standard output and error go.
    const QString& agentLogDir() const { return m_logDir; }
    // ~/Library/Application Support/Astrelo, the data folder of an agent that names none.
    const QString& defaultDataDir() const { return m_defaultDataDir; }

    bool exists() const;
    // The file as a dictionary; nothing when it is missing, unreadable or not one.
    std::optional<QVariantMap> readAgentPlist() const;

    // The facts the companion reads, each with its fallback when the file, the key or a value of
    // the right type is missing.
    // EnvironmentVariables' PORT as a whole number; 8080.
    qint64 readAgentPort() const;
    // EnvironmentVariables' DATA_DIR, an empty text included; nothing.
    std::optional<QString> readAgentDataDir() const;
    // readAgentDataDir(), else defaultDataDir(): where the server keeps its data.
    QString dataFolder() const;
    // RunAtLoad as a boolean; true.
    bool readRunAtLoad() const;
    // ProgramArguments when it is a list of texts; nothing.
    std::optional<QStringList> programArguments() const;
    // Where the server writes its standard error: StandardErrorPath, else agentLogDir()/stderr.log.
    QString standardErrorPath() const;

    // Writes the agent for a server program: the folders it needs made first (logs, data,
    // LaunchAgents, in that order), the existing file's own settings kept. Throws PlatformError at
    // the first step that fails; the file is replaced whole or not at all.
    void writeAgentPlist(const QString& programPath) const;
    // Lets `change` edit the file in place and writes it back whole as XML; keys that `change`
    // leaves alone keep their values exactly. False when the file cannot be read, is no dictionary
    // or cannot be serialised; a failed write is passed over, and every reader sees the old file.
    bool rewrite(const std::function<void(PropertyList::Dictionary&)>& change) const;
    // Removes the file; false when there was none or it could not be removed.
    bool remove() const;

private:
    QString m_path;
    QString m_launchAgentsDir;
    QString m_logDir;
    QString m_defaultDataDir;
};
