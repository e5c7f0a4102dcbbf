#pragma once

#include <QString>
#include <QStringList>

// One system tool of the diagnostics report: its program and its arguments, in order.
struct DiagnosticCommand {
    QString program;
    QStringList arguments;
    bool operator==(const DiagnosticCommand&) const = default;
};

// The system tools of the diagnostics report on this platform (launchctl comes from the
// environment's launchctlPath). The report's section titles stay the same whichever tools answer.
struct DiagnosticCommands {
    QString lsof;                    // who listens on a TCP port; see portListeners()
    DiagnosticCommand firewallState; // the application firewall's global state
    DiagnosticCommand firewallRules; // its per-application rules
    DiagnosticCommand packetFilter;  // the packet filter's status
    DiagnosticCommand systemLog;     // the last 30 minutes of the system log for the server and the companion

    DiagnosticCommand portListeners(qint64 port) const;

    // The tools of macOS.
    static DiagnosticCommands macOS();
    // Debian: its lsof and journalctl. There is no application firewall or pf here, and no firewall
    // tool is installed, so those keep the macOS programs and the report shows why they did not run.
    static DiagnosticCommands debian();
    static DiagnosticCommands forThisSystem();
};
