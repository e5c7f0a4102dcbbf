#pragma once

#include <QString>
#include <QStringList>

// Argument lists of the launchctl commands the operations run. They are built outside the
// co_await expressions: GCC 12 miscompiles a braced list of QStringLiteral inside one.
namespace AgentCommands {

inline QStringList list(const QString& label) {
    return {QStringLiteral("list"), label};
}
inline QStringList bootout(const QString& serviceTarget) {
    return {QStringLiteral("bootout"), serviceTarget};
}
inline QStringList enable(const QString& serviceTarget) {
    return {QStringLiteral("enable"), serviceTarget};
}
inline QStringList bootstrap(const QString& domainTarget, const QString& plistPath) {
    return {QStringLiteral("bootstrap"), domainTarget, plistPath};
}
inline QStringList kickstart(const QString& serviceTarget) {
    return {QStringLiteral("kickstart"), serviceTarget};
}
inline QStringList restart(const QString& serviceTarget) {
    return {QStringLiteral("kickstart"), QStringLiteral("-k"), serviceTarget};
}

} // namespace AgentCommands
