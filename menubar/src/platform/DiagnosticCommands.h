#pragma once

#include <QString>

// Where the system tools of the diagnostics report live on this platform (launchctl comes from
// the environment's launchctlPath).
struct DiagnosticCommands {
    QString lsof;
    QString socketfilterfw;
    QString pfctl;
    QString log;
    static DiagnosticCommands forThisSystem();
};
