/*
 * Builds launchctl argument lists for the agent. Most of them address the user's gui domain, or
 * the labelled service inside it, with the stored user id.
 */
#include "service/AgentCommands.h"

#include "service/AgentLabel.h"

QString AgentCommands::domainTarget() const {
    return QStringLiteral("gui/%1").arg(m_uid);
}

QString AgentCommands::serviceTarget() const {
    return domainTarget() + u'/' + agentLabel;
}

QStringList AgentCommands::list() {
    // Static because list takes the bare label, not a per-user target.
    return {QStringLiteral("list"), agentLabel};
}

QStringList AgentCommands::print() const {
    return {QStringLiteral("print"), serviceTarget()};
}

QStringList AgentCommands::bootstrap(const QString& plistPath) const {
    return {QStringLiteral("bootstrap"), domainTarget(), plistPath};
}

QStringList AgentCommands::bootout() const {
    return {QStringLiteral("bootout"), serviceTarget()};
}

QStringList AgentCommands::enable() const {
    return {QStringLiteral("enable"), serviceTarget()};
}

QStringList AgentCommands::kickstart() const {
    return {QStringLiteral("kickstart"), serviceTarget()};
}

QStringList AgentCommands::restart() const {
    // The -k flag makes kickstart kill a running process first, where kickstart() leaves it alone.
    return {QStringLiteral("kickstart"), QStringLiteral("-k"), serviceTarget()};
}
