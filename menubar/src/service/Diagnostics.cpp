#include "platform/Alerts.h"
#include "platform/AtomicFile.h"
#include "platform/LogTail.h"
#include "platform/OffThread.h"
#include "platform/PrivateFolder.h"
#include "platform/PropertyList.h"
#include "platform/UnifiedLog.h"
#include "platform/Workspace.h"
#include "service/DiagnosticsReport.h"
#include "service/ServiceController.h"

#include <QDir>
#include <QFile>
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
    const QString path = QDir(*folder).filePath(ServiceController::diagnosticsFileName);
    QString writeError;
    if (writeFileAtomically(path, report.toUtf8(), &writeError))
        saved.path = path;
    else
        saved.error = path + QStringLiteral(": ") + writeError;
    return saved;
}

} // namespace

QCoro::Task<QString> ServiceController::collectDiagnostics() {
    using namespace DiagnosticsReport;
    // Each await hands the event loop back to the panel; the controller may be gone when it returns.
    QPointer<ServiceController> self(this);
    const DiagnosticCommands& tools = m_env.diagnostics;
    const std::uint32_t uid = currentUserId();
    QStringList sections;

    // Argument lists are built before the awaits: braced lists inside a co_await expression trip GCC 12.
    const QStringList printArguments{QStringLiteral("print"), serviceTarget(uid)};
    const ProcessResult print = co_await runProcess(launchctlPath(), printArguments, commandTimeout);
    if (!self)
        co_return QString();
    sections.append(agentPrintSection(print.output));

    if (!isRunning()) {
        // Loads an agent that launchd does not hold; the status refresh picks up what changed.
        const QStringList bootstrapArguments{QStringLiteral("bootstrap"), domainTarget(uid),
                                             agentPlistPath()};
        const ProcessResult bootstrap =
            co_await runProcess(launchctlPath(), bootstrapArguments, commandTimeout);
        if (!self)
            co_return QString();
        sections.append(bootstrapSection(bootstrap.status, bootstrap.output));
    }

    // Only agentPlistPath: the home-folder spelling of the agent's location names the same file,
    // and the report would show it twice.
    const std::optional<QVariantMap> plist = PropertyList::readDictionaryFile(agentPlistPath());
    QStringList plistLogPaths; // one a key
    QList<bool> plistLogNamed; // whether the key holds a text, which may be empty
    for (const QString& key : plistLogKeys()) {
        const QVariant value = plist ? plist->value(key) : QVariant();
        plistLogNamed.append(PropertyList::isText(value));
        plistLogPaths.append(plistLogNamed.back() ? expandTilde(value.toString(), m_env.homeDir) : QString());
    }
    const QStringList fixedPaths = fixedLogPaths(m_env.homeDir, agentLabel, m_env.sharedTempFolder);
    // Any log may be huge, a FIFO or on a slow disk: each is read, from its end, on a worker.
    const QList<std::optional<QByteArray>> tails = co_await readLogTails(plistLogPaths + fixedPaths);
    if (!self)
        co_return QString();

    if (plist) {
        sections.append(plistSection(agentPlistPath(), *plist));
        for (qsizetype i = 0; i < plistLogKeys().size(); ++i) {
            if (plistLogNamed[i])
                sections.append(plistLogSection(plistLogKeys()[i], plistLogPaths[i], asText(tails[i])));
        }
    }
    for (qsizetype i = 0; i < fixedPaths.size(); ++i) {
        if (auto logSection = fixedLogSection(fixedPaths[i], asText(tails[plistLogPaths.size() + i])))
            sections.append(*logSection);
    }

    const qint64 port = readAgentPort();
    const DiagnosticCommand listeners = tools.portListeners(port);
    const ProcessResult bindings =
        co_await runProcess(listeners.program, listeners.arguments, commandTimeout);
    if (!self)
        co_return QString();
    sections.append(portSection(port, bindings.output));

    // Tasks start eagerly: both firewall tools run at the same time.
    auto stateRun = runProcess(tools.firewallState.program, tools.firewallState.arguments, commandTimeout);
    auto rulesRun = runProcess(tools.firewallRules.program, tools.firewallRules.arguments, commandTimeout);
    const ProcessResult state = co_await std::move(stateRun);
    const ProcessResult rules = co_await std::move(rulesRun);
    if (!self)
        co_return QString();
    sections.append(firewallSection(state.output, rules.output));

    const ProcessResult packetFilter =
        co_await runProcess(tools.packetFilter.program, tools.packetFilter.arguments, commandTimeout);
    if (!self)
        co_return QString();
    sections.append(packetFilterSection(packetFilter.output));

    const ProcessResult systemLog =
        co_await runProcess(tools.systemLog.program, tools.systemLog.arguments, commandTimeout);
    if (!self)
        co_return QString();
    sections.append(systemLogSection(agentLabel, systemLog.output));

    if (const QString error = lastError(); !error.isEmpty())
        sections.prepend(lastErrorSection(error));
    co_return join(sections);
}

QCoro::Task<void> ServiceController::showDiagnosticsReport() {
    QPointer<ServiceController> self(this);
    const QString report = co_await collectDiagnostics();
    if (!self)
        co_return;
    // Off the main thread: the write ends with a sync to the disk.
    auto save = [tempDir = m_env.tempDir, uid = currentUserId(), report] {
        return saveReport(tempDir, uid, report);
    };
    const SavedReport saved = co_await runOffThread(std::move(save));
    if (!self)
        co_return;
    if (saved.path.isEmpty()) {
        // Whatever lies at the report's place now was not written by this run: it is not opened.
        serviceLogger().error(QStringLiteral("Diagnostics report not saved: %1").arg(saved.error));
        if (m_env.alerts)
            m_env.alerts->showWarning(QStringLiteral("The diagnostics report could not be saved."),
                                      saved.error);
        co_return;
    }
    if (m_env.workspace)
        m_env.workspace->openUrl(QUrl::fromLocalFile(saved.path));
}
