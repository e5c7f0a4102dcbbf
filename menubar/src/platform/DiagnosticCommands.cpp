#include "platform/DiagnosticCommands.h"

namespace {
const QString socketfilterfw = QStringLiteral("/usr/libexec/ApplicationFirewall/socketfilterfw");
const QString pfctl = QStringLiteral("/sbin/pfctl");
} // namespace

DiagnosticCommand DiagnosticCommands::portListeners(qint64 port) const {
    return {lsof,
            {QStringLiteral("-iTCP:") + QString::number(port), QStringLiteral("-sTCP:LISTEN"),
             QStringLiteral("-nP")}};
}

DiagnosticCommands DiagnosticCommands::macOS() {
    DiagnosticCommands commands;
    commands.lsof = QStringLiteral("/usr/sbin/lsof");
    commands.firewallState = {socketfilterfw, {QStringLiteral("--getglobalstate")}};
    commands.firewallRules = {socketfilterfw, {QStringLiteral("--listapps")}};
    commands.packetFilter = {pfctl, {QStringLiteral("-s"), QStringLiteral("info")}};
    commands.systemLog = {
        QStringLiteral("/usr/bin/log"),
        {QStringLiteral("show"), QStringLiteral("--predicate"),
         QStringLiteral(R"(processImagePath CONTAINS[cd] "astrelo" OR subsystem == "com.astrelo.app")"),
         QStringLiteral("--last"), QStringLiteral("30m"), QStringLiteral("--style"), QStringLiteral("syslog"),
         QStringLiteral("--info")}};
    return commands;
}

DiagnosticCommands DiagnosticCommands::debian() {
    DiagnosticCommands commands = macOS();
    commands.lsof = QStringLiteral("/usr/bin/lsof");
    // The server runs as "astrelo"; the companion's logger writes to syslog under the program's
    // name (or the subsystem, should it name itself). "+" joins the groups with OR, as do two
    // matches of one field; the info priority keeps debug entries out, as --info does.
    commands.systemLog = {QStringLiteral("/usr/bin/journalctl"),
                          {QStringLiteral("--since=-30m"), QStringLiteral("--output=short"),
                           QStringLiteral("--priority=info"), QStringLiteral("--no-pager"),
                           QStringLiteral("_COMM=astrelo"), QStringLiteral("+"),
                           QStringLiteral("SYSLOG_IDENTIFIER=AstreloMacLegacy"),
                           QStringLiteral("SYSLOG_IDENTIFIER=com.astrelo.app")}};
    return commands;
}

DiagnosticCommands DiagnosticCommands::forThisSystem() {
#ifdef Q_OS_MACOS
    return macOS();
#else
    return debian();
#endif
}
