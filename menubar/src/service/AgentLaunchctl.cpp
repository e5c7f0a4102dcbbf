/*
 * Runs launchctl for the agent and turns its answers into listings, jobs and statuses. Every query
 * goes through run(), which copies the runner and the path into the coroutine's frame before it
 * awaits.
 */
#include "service/AgentLaunchctl.h"

#include <unistd.h>

AgentLaunchctl::AgentLaunchctl(std::shared_ptr<ProcessRunner> runner, QString launchctlPath,
                               std::function<std::uint32_t()> userId)
    : m_runner(std::move(runner)), m_path(std::move(launchctlPath)), m_userId(std::move(userId)) {}

AgentCommands AgentLaunchctl::commands() const {
    // The user id is asked anew on each call; without a supplied function the process's own real
    // user id is used.
    return AgentCommands(m_userId ? m_userId() : static_cast<std::uint32_t>(::getuid()));
}

QCoro::Task<ProcessResult> AgentLaunchctl::run(QStringList arguments) const {
    // Copied before the run: the caller may drop this object while it waits.
    const std::shared_ptr<ProcessRunner> runner = m_runner;
    const QString path = m_path;
    ProcessResult result = co_await runner->run(path, std::move(arguments), commandTimeout);
    co_return result;
}

QCoro::Task<std::int32_t> AgentLaunchctl::runLaunchctl(QStringList arguments) const {
    const ProcessResult result = co_await run(std::move(arguments));
    co_return result.status;
}

QCoro::Task<AgentListing> AgentLaunchctl::list() const {
    const QStringList arguments = AgentCommands::list();
    const ProcessResult result = co_await run(arguments);
    co_return AgentListing::from(result);
}

QCoro::Task<std::optional<AgentJob>> AgentLaunchctl::print() const {
    const QStringList arguments = commands().print();
    const ProcessResult result = co_await run(arguments);
    co_return AgentJob::from(result);
}

QCoro::Task<bool> AgentLaunchctl::isAgentLoaded() const {
    // A launchctl that fails in any way gives a nonzero status, which AgentListing reads as not
    // loaded.
    const AgentListing listing = co_await list();
    co_return listing.loaded;
}

QCoro::Task<AgentStatus> AgentLaunchctl::queryAgentStatus(AgentPlist plist) const {
    const AgentListing listing = co_await list();
    if (!listing.loaded)
        co_return AgentStatus{false, false};
    // The property list is read only after launchd has answered; an unreadable one counts as
    // RunAtLoad true.
    co_return AgentStatus{true, listing.running || plist.readRunAtLoad()};
}
