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
    // Lets `change` edit the file in place and writes it back whole; keys that `change` leaves
    // alone keep their values exactly (see PropertyList::Document::encodeForFile for the encoding).
    // Throws PlatformError, with the file as it was, when it cannot be read, is no dictionary, or
    // cannot be written back so that it reads the same.
    void rewrite(const std::function<void(PropertyList::Dictionary&)>& change) const;
    // Moves the file out of the agent's place, to a name beside it that the start's clean-up of
    // leftovers removes; what it gives is for removeSetAside(). Nothing when there was no file.
    // Throws PlatformError when the folder does not let it go, with the file where it was.
    std::optional<QString> setAside() const;
    // Removes what setAside() left; a failure is passed over (the start's clean-up retries).
    static void removeSetAside(const QString& path);
    // Removes the temporary files that writes cut short (the process killed in the middle) left
    // beside the agent. Their names are the agent's followed by a dot and six letters or digits.
    void removeLeftovers() const;

private:
    // The bytes to write, or PlatformError.
    QByteArray encoded(const PropertyList::Document& plist) const;
    void write(const QByteArray& bytes) const;

    QString m_path;
    QString m_launchAgentsDir;
    QString m_logDir;
    QString m_defaultDataDir;
};
