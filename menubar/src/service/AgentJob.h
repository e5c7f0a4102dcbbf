#pragma once

#include "platform/ProcessRunner.h"

#include <QMap>
#include <QString>
#include <optional>

// The job launchd holds for the agent, as its "print" answer shows it: what launchd was given when
// it loaded the property list, which is what runs, whatever the file says by now.
struct AgentJob {
    // The program it runs ("program = ...").
    QString program;
    // The environment launchd gives the program ("environment = { NAME => value ... }").
    QMap<QString, QString> environment;
    bool running = false;
    // How many times launchd has started it.
    qint64 runs = 0;
    // The raw wait status of its last exit; nothing when it never exited.
    std::optional<qint64> lastWaitStatus;

    // Nothing when launchd does not hold the job (or the command failed).
    static std::optional<AgentJob> from(const ProcessResult& print);
    // PORT of its environment as a whole number; nothing when missing or not one.
    std::optional<qint64> port() const;
    bool operator==(const AgentJob&) const = default;
};
