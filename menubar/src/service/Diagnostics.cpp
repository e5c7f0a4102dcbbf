#include "platform/AtomicFile.h"
#include "platform/PropertyList.h"
#include "platform/Workspace.h"
#include "service/DiagnosticsReport.h"
#include "service/ServiceController.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only regular files count: a FIFO at one of the log paths (anyone can make one in /tmp) would
// block the main thread on open, and a device such as /dev/zero would never end.
std::optional<QString> readText(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return DiagnosticsReport::decodeText(bytes);
}

const QStringList& plistLogKeys() {
    static const QStringList keys{QStringLiteral("StandardOutPath"), QStringLiteral("StandardErrorPath")};
    return keys;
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
    if (const std::optional<QVariantMap> plist = PropertyList::readDictionaryFile(agentPlistPath())) {
        sections.append(plistSection(agentPlistPath(), *plist));
        for (const QString& key : plistLogKeys()) {
            const QVariant value = plist->value(key);
            if (!PropertyList::isText(value))
                continue;
            const QString path = expandTilde(value.toString(), m_env.homeDir);
            sections.append(plistLogSection(key, path, readText(path)));
        }
    }

    for (const QString& path : fixedLogPaths(m_env.homeDir, agentLabel)) {
        if (auto logSection = fixedLogSection(path, readText(path)))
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
    const QString path = QDir(m_env.tempDir).filePath(diagnosticsFileName);
    // A failed write is not reported: the file is opened anyway and shows the last report, if any.
    writeFileAtomically(path, report.toUtf8());
    if (m_env.workspace)
        m_env.workspace->openUrl(QUrl::fromLocalFile(path));
}
