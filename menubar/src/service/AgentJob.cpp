/*
 * Turns the text that launchctl's "print" shows for the agent's job into an AgentJob by scanning
 * its lines. Single properties are found by their one-tab prefix, the environment is read line by
 * line up to its closing brace, and the last exit comes from either of two line forms. A failed
 * command gives no job; missing lines leave the defaults (empty program, not running, zero runs).
 * port() then reads PORT from the environment parsed here.
 */
#include "service/AgentJob.h"

#include "platform/DecimalText.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// "\tkey = value", one level inside the job's braces.
std::optional<QString> property(const QStringList& lines, const QString& key) {
    // Only lines with exactly one leading tab match, so keys of nested blocks, which carry two
    // tabs, are not taken; the first matching line wins.
    const QString prefix = u'\t' + key + QStringLiteral(" = ");
    for (const QString& line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return std::nullopt;
}

// The lines "\t\tNAME => value" of the block "\tenvironment = {" ... "\t}".
QMap<QString, QString> environmentIn(const QStringList& lines) {
    QMap<QString, QString> environment;
    // The block must begin with exactly this line; without it the environment stays empty.
    const qsizetype begin = lines.indexOf(QStringLiteral("\tenvironment = {"));
    if (begin < 0)
        return environment;
    // Only a line that is exactly one tab and a brace ends the block; a nested "\t\t}" does not.
    for (qsizetype i = begin + 1; i < lines.size() && lines[i] != QLatin1String("\t}"); ++i) {
        const QString& line = lines[i];
        if (!line.startsWith(QLatin1String("\t\t")))
            continue;
        const qsizetype arrow = line.indexOf(QLatin1String(" => "));
        // arrow > 2 demands a non-empty name: "\t\tPORT => 8080" has its arrow at 6, giving name
        // "PORT" (mid(2, 4)) and value "8080" (mid(10)); a repeated name keeps its last value.
        if (arrow > 2)
            environment.insert(line.mid(2, arrow - 2), line.mid(arrow + 4));
    }
    return environment;
}

// "last exit code = 1" (1 << 8 as a wait status), "last exit code = 78: EX_CONFIG",
// "last terminating signal = Killed: 9" (9), or "last exit code = (never exited)" (nothing).
std::optional<qint64> lastWaitStatusIn(const QStringList& lines) {
    static const QRegularExpression exitCode(QStringLiteral("^\\tlast exit code = (\\d+)"));
    static const QRegularExpression signal(QStringLiteral("^\\tlast terminating signal = .*: (\\d+)$"));
    for (const QString& line : lines) {
        // Each line is tried as a signal first; the signal number is returned as it is, being
        // already the low bits of a wait status.
        if (const QRegularExpressionMatch match = signal.match(line); match.hasMatch())
            return match.captured(1).toLongLong();
        if (const QRegularExpressionMatch match = exitCode.match(line); match.hasMatch())
            return match.captured(1).toLongLong() << 8;
    }
    return std::nullopt;
}

} // namespace

std::optional<AgentJob> AgentJob::from(const ProcessResult& print) {
    if (print.status != 0)
        return std::nullopt;
    const QStringList lines = print.output.split(u'\n');
    AgentJob job;
    job.program = property(lines, QStringLiteral("program")).value_or(QString());
    job.environment = environmentIn(lines);
    // A missing state line compares unequal, so it counts as not running.
    job.running = property(lines, QStringLiteral("state")) == QStringLiteral("running");
    // A missing or non-numeric value gives 0 through toLongLong.
    job.runs = property(lines, QStringLiteral("runs")).value_or(QString()).toLongLong();
    job.lastWaitStatus = lastWaitStatusIn(lines);
    return job;
}

std::optional<qint64> AgentJob::port() const {
    const auto value = environment.constFind(QStringLiteral("PORT"));
    if (value == environment.cend())
        return std::nullopt;
    return parseSignedDecimal(*value);
}
