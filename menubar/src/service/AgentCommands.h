#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// The launchctl commands for the agent, as one user issues them. An operation reads the user id
// once and takes all its commands from the same value.
//
// Callers build an argument list before the co_await that runs it: GCC 12 miscompiles a braced
// list of QStringLiteral inside a co_await expression.
class AgentCommands {
public:
    explicit AgentCommands(std::uint32_t uid) : m_uid(uid) {}

    std::uint32_t uid() const { return m_uid; }
    // The user's launchd domain, "gui/<uid>".
    QString domainTarget() const;
    // The agent in that domain, "gui/<uid>/<label>".
    QString serviceTarget() const;

    // Whether launchd holds the agent: status 0 and its dictionary when it does. A bare label.
    static QStringList list();
    // What launchd knows of the agent, in words.
    QStringList print() const;
    // Loads the property list into the domain (and starts it when it asks to run at load).
    QStringList bootstrap(const QString& plistPath) const;
    // Unloads the agent; returns before its process has exited.
    QStringList bootout() const;
    QStringList enable() const;
    // Starts a loaded agent that has no process; does nothing to a running one.
    QStringList kickstart() const;
    // Kills the agent's running process and starts it again.
    QStringList restart() const;

private:
    std::uint32_t m_uid;
};
