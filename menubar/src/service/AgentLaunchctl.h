#pragma once

#include "platform/ProcessRunner.h"
#include "service/AgentCommands.h"
#include "service/AgentJob.h"
#include "service/AgentListing.h"
#include "service/AgentPlist.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

// What launchd says of the agent: loaded in the user's domain, and loaded with a process or
// start-at-load.
struct AgentStatus {
    bool loaded = false;
    bool active = false;
    bool operator==(const AgentStatus&) const = default;
};

// launchctl, run for the agent through the companion's process runner with the commands' time-out.
// Each run keeps what it needs in its own frame, so a run outlives this object unharmed.
class AgentLaunchctl {
public:
    static constexpr double commandTimeout = 30.0;

    // `userId` gives the real user id; without one, the process's own.
    AgentLaunchctl(std::shared_ptr<ProcessRunner> runner, QString launchctlPath,
                   std::function<std::uint32_t()> userId = {});

    const QString& launchctlPath() const { return m_path; }
    // The commands for the user the companion runs as, who is asked now.
    AgentCommands commands() const;

    QCoro::Task<ProcessResult> run(QStringList arguments) const;
    // Only the exit status of a run; what it printed is dropped.
    QCoro::Task<std::int32_t> runLaunchctl(QStringList arguments) const;
    QCoro::Task<AgentListing> list() const;
    // The job launchd holds, as "print" shows it; nothing when it holds none.
    QCoro::Task<std::optional<AgentJob>> print() const;
    // Listed, with or without a process; a launchctl that cannot run counts as not loaded.
    QCoro::Task<bool> isAgentLoaded() const;
    // Loaded, and active when it has a process or its property list (read once launchd has
    // answered) asks to run at load.
    QCoro::Task<AgentStatus> queryAgentStatus(AgentPlist plist) const;

private:
    std::shared_ptr<ProcessRunner> m_runner;
    QString m_path;
    std::function<std::uint32_t()> m_userId;
};
