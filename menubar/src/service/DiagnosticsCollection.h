#pragma once

#include "platform/DiagnosticCommands.h"
#include "service/AgentLaunchctl.h"
#include "service/AgentPlist.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>

class Alerts;
class ProcessRunner;
class ServiceState;
class Workspace;

// The diagnostics report: what launchd knows of the agent, its property list and logs, who
// listens on its port, the firewall, the packet filter and the system log, and the last error.
// Collecting it asks launchd to load an agent that is not running (a trial bootstrap).
class DiagnosticsCollection : public QObject {
    Q_OBJECT
public:
    static inline const QString diagnosticsFileName = QStringLiteral("astrelo-diagnostics.txt");

    // Where the report looks and where it goes.
    struct Places {
        QString homeDir;
        // The user's temporary folder; the report goes into a private folder of the user's there.
        QString tempDir;
        // The system's temporary folder that every user can write, where older set-ups logged.
        QString sharedTempFolder;
        DiagnosticCommands tools;
        std::shared_ptr<ProcessRunner> runner; // runs the tools
        std::shared_ptr<Workspace> workspace;  // opens the saved report
        std::shared_ptr<Alerts> alerts;        // tells of a report that could not be saved
    };

    // isRunning and lastError are read from the state when the report comes to them.
    DiagnosticsCollection(const ServiceState& state, AgentLaunchctl launchctl, AgentPlist plist, Places places,
                          QObject* parent = nullptr);

    // The report's text; never fails: a tool or file that does not answer gives its fallback.
    QCoro::Task<QString> collectDiagnostics();
    // Collects the report, saves it and opens it; a report that cannot be saved is told of
    // instead, and whatever lies in its place is not opened.
    QCoro::Task<void> showDiagnosticsReport();

private:
    QCoro::Task<ProcessResult> runTool(const DiagnosticCommand& command) const;

    const ServiceState& m_state;
    AgentLaunchctl m_launchctl;
    AgentPlist m_plist;
    Places m_places;
};
