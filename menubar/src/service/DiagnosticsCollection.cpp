#include "service/DiagnosticsCollection.h"

#include "platform/Alerts.h"
#include "platform/AtomicFile.h"
#include "platform/LogTail.h"
#include "platform/OffThread.h"
#include "platform/PrivateFolder.h"
#include "platform/PropertyList.h"
#include "platform/UnifiedLog.h"
#include "platform/Workspace.h"
#include "service/AgentLabel.h"
#include "service/DiagnosticsReport.h"
#include "service/ServiceState.h"

#include <QDir>
#include <QPointer>

namespace {

const QStringList& plistLogKeys() {
    static const QStringList keys{QStringLiteral("StandardOutPath"), QStringLiteral("StandardErrorPath")};
    return keys;
}

std::optional<QString> asText(const std::optional<QByteArray>& bytes) {
    if (!bytes)
        return std::nullopt;
    return DiagnosticsReport::decodeText(*bytes);
}

// Where the report went, or why it could not be written there.
struct SavedReport {
    QString path;
    QString error;
};

// Only into a folder of the user's own: in a folder others can write, the file (or a link in
// its place) may have been put there by someone else, and opening it would show their text.
SavedReport saveReport(const QString& tempDir, std::uint32_t uid, const QString& report) {
    SavedReport saved;
    const std::optional<QString> folder =
        privateFolder(tempDir, QStringLiteral("astrelo-") + QString::number(uid), &saved.error);
    if (!folder)
        return saved;
    const QString path = QDir(*folder).filePath(DiagnosticsCollection::diagnosticsFileName);
    QString writeError;
    if (writeFileAtomically(path, report.toUtf8(), &writeError))
        saved.path = path;
    else
        saved.error = path + QStringLiteral(": ") + writeError;
    return saved;
}

} // namespace

DiagnosticsCollection::DiagnosticsCollection(const ServiceState& state, AgentLaunchctl launchctl,
                                             AgentPlist plist, Places places, QObject* parent)
    : QObject(parent), m_state(state), m_launchctl(std::move(launchctl)), m_plist(std::move(plist)),
      m_places(std::move(places)) {}

QCoro::Task<ProcessResult> DiagnosticsCollection::runTool(const DiagnosticCommand& command) const {
    // Copied before the run: this object may go while it waits.
    const std::shared_ptr<ProcessRunner> runner = m_places.runner;
    const DiagnosticCommand tool = command;
    ProcessResult result = co_await runner->run(tool.program, tool.arguments, AgentLaunchctl::commandTimeout);
    co_return result;
}

QCoro::Task<QString> DiagnosticsCollection::collectDiagnostics() {
    using namespace DiagnosticsReport;
    // Each await hands the event loop back to the panel; this object may be gone when it returns.
    QPointer<DiagnosticsCollection> self(this);
    const DiagnosticCommands& tools = m_places.tools;
    const AgentCommands commands = m_launchctl.commands();
    QStringList sections;

    const QStringList printArguments = commands.print();
    const ProcessResult print = co_await m_launchctl.run(printArguments);
    if (!self)
        co_return QString();
    sections.append(agentPrintSection(print.output));

    if (!m_state.isRunning()) {
        // Loads an agent that launchd does not hold; the status refresh picks up what changed.
        const QStringList bootstrapArguments = commands.bootstrap(m_plist.agentPlistPath());
        const ProcessResult bootstrap = co_await m_launchctl.run(bootstrapArguments);
        if (!self)
            co_return QString();
        sections.append(bootstrapSection(bootstrap.status, bootstrap.output));
    }

    // Only the agent's path: the home-folder spelling of its location names the same file, and
    // the report would show it twice.
    const std::optional<QVariantMap> plist = m_plist.readAgentPlist();
    QStringList plistLogPaths; // one a key
    QList<bool> plistLogNamed; // whether the key holds a text, which may be empty
    for (const QString& key : plistLogKeys()) {
        const QVariant value = plist ? plist->value(key) : QVariant();
        plistLogNamed.append(PropertyList::isText(value));
        plistLogPaths.append(plistLogNamed.back() ? expandTilde(value.toString(), m_places.homeDir) : QString());
    }
    const QStringList fixedPaths = fixedLogPaths(m_places.homeDir, agentLabel, m_places.sharedTempFolder);
    // Any log may be huge, a FIFO or on a slow disk: each is read, from its end, on a worker.
    const QList<std::optional<QByteArray>> tails = co_await readLogTails(plistLogPaths + fixedPaths);
    if (!self)
        co_return QString();

    if (plist) {
        sections.append(plistSection(m_plist.agentPlistPath(), *plist));
        for (qsizetype i = 0; i < plistLogKeys().size(); ++i) {
            if (plistLogNamed[i])
                sections.append(plistLogSection(plistLogKeys()[i], plistLogPaths[i], asText(tails[i])));
        }
    }
    for (qsizetype i = 0; i < fixedPaths.size(); ++i) {
        if (auto logSection = fixedLogSection(fixedPaths[i], asText(tails[plistLogPaths.size() + i])))
            sections.append(*logSection);
    }

    const qint64 port = m_plist.readAgentPort();
    const DiagnosticCommand listeners = tools.portListeners(port);
    const ProcessResult bindings = co_await runTool(listeners);
    if (!self)
        co_return QString();
    sections.append(portSection(port, bindings.output));

    // Tasks start eagerly: both firewall tools run at the same time.
    auto stateRun = runTool(tools.firewallState);
    auto rulesRun = runTool(tools.firewallRules);
    const ProcessResult state = co_await std::move(stateRun);
    const ProcessResult rules = co_await std::move(rulesRun);
    if (!self)
        co_return QString();
    sections.append(firewallSection(state.output, rules.output));

    const ProcessResult packetFilter = co_await runTool(tools.packetFilter);
    if (!self)
        co_return QString();
    sections.append(packetFilterSection(packetFilter.output));

    const ProcessResult systemLog = co_await runTool(tools.systemLog);
    if (!self)
        co_return QString();
    sections.append(systemLogSection(agentLabel, systemLog.output));

    if (const QString error = m_state.lastError(); !error.isEmpty())
        sections.prepend(lastErrorSection(error));
    co_return join(sections);
}

QCoro::Task<void> DiagnosticsCollection::showDiagnosticsReport() {
    QPointer<DiagnosticsCollection> self(this);
    const QString report = co_await collectDiagnostics();
    if (!self)
        co_return;
    // Off the main thread: the write ends with a sync to the disk.
    auto save = [tempDir = m_places.tempDir, uid = m_launchctl.commands().uid(), report] {
        return saveReport(tempDir, uid, report);
    };
    const SavedReport saved = co_await runOffThread(std::move(save));
    if (!self)
        co_return;
    if (saved.path.isEmpty()) {
        // Whatever lies at the report's place now was not written by this run: it is not opened.
        serviceLogger().error(QStringLiteral("Diagnostics report not saved: %1").arg(saved.error));
        if (m_places.alerts)
            m_places.alerts->showWarning(QStringLiteral("The diagnostics report could not be saved."),
                                         saved.error);
        co_return;
    }
    if (m_places.workspace)
        m_places.workspace->openUrl(QUrl::fromLocalFile(saved.path));
}
