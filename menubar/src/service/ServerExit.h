#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Why a started server has no process, in words a user can act on: how it last ended, as launchd
// lists it, and the last line it wrote to standard error.
struct ServerExit {
    // The raw wait status of its last exit; nothing when launchd does not say.
    std::optional<qint64> waitStatus;
    QString lastErrorLine;

    // "The server exited with status 1: <its last line>", and the like.
    QString text() const;
    // The number the error log line gives for the ending: the exit code, 128 plus the signal for a
    // program killed by one, -1 when nothing is known.
    int exitCode() const;

    // The last line of a log that holds text, trimmed, without its line end.
    static QString lastLogLine(const QByteArray& logTail);
};
