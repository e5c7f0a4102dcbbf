#include "service/ServerExit.h"

#include <QList>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace {

// launchd's own status for a program it could not start (EX_CONFIG).
constexpr int cannotStartProgram = 78;

} // namespace

QString ServerExit::text() const {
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

int ServerExit::exitCode() const {
    if (!waitStatus)
        return -1;
    const int status = int(*waitStatus);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

QString ServerExit::lastLogLine(const QByteArray& logTail) {
    const QList<QByteArray> lines = logTail.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString text = QString::fromUtf8(*line).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}
