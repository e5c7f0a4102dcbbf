/*
 * Reads launchctl's "list" answer: loaded from the exit status, running from a "PID" key, and the
 * last exit from "LastExitStatus".
 */
#include "service/AgentListing.h"

#include <QRegularExpression>

namespace {

std::optional<qint64> lastExitStatusIn(const QString& output) {
    static const QRegularExpression entry(QStringLiteral("\"LastExitStatus\"\\s*=\\s*(-?\\d+);"));
    const QRegularExpressionMatch match = entry.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = match.captured(1).toLongLong(&ok);
    // A number too large for qint64 fails toLongLong and gives nothing.
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

AgentListing AgentListing::from(const ProcessResult& list) {
    AgentListing listing;
    listing.loaded = list.status == 0;
    // Output of a failed command never counts as running.
    listing.running = listing.loaded && list.output.contains(QLatin1String("\"PID\""));
    listing.lastExitStatus = lastExitStatusIn(list.output);
    return listing;
}
