#include "service/ServicePolicy.h"

#include <QRegularExpression>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace ServicePolicy {

namespace {

// launchd's own status for a program it could not start (EX_CONFIG).
constexpr int cannotStartProgram = 78;

} // namespace

bool listedWithProcess(qint32 status, const QString& listOutput) {
    return status == 0 && listOutput.contains(QLatin1String("\"PID\""));
}

std::optional<qint64> lastExitStatus(const QString& listOutput) {
    static const QRegularExpression entry(QStringLiteral("\"LastExitStatus\"\\s*=\\s*(-?\\d+);"));
    const QRegularExpressionMatch match = entry.match(listOutput);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = match.captured(1).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QString lastLogLine(const QByteArray& logTail) {
    const QList<QByteArray> lines = logTail.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString text = QString::fromUtf8(*line).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}

QString serverNotRunningText(std::optional<qint64> waitStatus, const QString& lastErrorLine) {
    QString head;
    if (!waitStatus) {
        head = QStringLiteral("The server is not running");
    } else {
        const int status = int(*waitStatus);
        if (WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            const char* name = ::strsignal(signal);
            head = QStringLiteral("The server was ended by signal %1 (%2)")
                       .arg(signal)
                       .arg(QString::fromLocal8Bit(name ? name : "unknown signal"));
        } else if (WEXITSTATUS(status) == cannotStartProgram) {
            head = QStringLiteral("The server program could not be started (exit status %1)")
                       .arg(cannotStartProgram);
        } else {
            head = QStringLiteral("The server exited with status %1").arg(WEXITSTATUS(status));
        }
    }
    return lastErrorLine.isEmpty() ? head + u'.' : head + QStringLiteral(": ") + lastErrorLine;
}

int serverExitCode(std::optional<qint64> waitStatus) {
    if (!waitStatus)
        return -1;
    const int status = int(*waitStatus);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace ServicePolicy
