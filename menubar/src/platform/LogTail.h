#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Reading the end of a log file without trusting it: it may be huge, have no line feeds, be a
// FIFO or a device, or be a link that someone else planted in a folder that anyone can write.
struct LogTailLimits {
    qsizetype lineFeeds = 200;       // line feeds to pass from the end: room for that many last pieces
    qsizetype maxBytes = 256 * 1024; // never more than this many bytes from one file
};

// The end of the regular file at `path`: read backwards in blocks from its end until `lineFeeds`
// line feeds have been passed (the bytes after the last of them are returned), the start of the
// file or `maxBytes`. A file that starts with a UTF-16 or UTF-32 byte-order mark is taken as its
// last `maxBytes` bytes instead, behind its byte-order mark, so that the text still decodes.
// Nothing when the file cannot be opened or read, or is no regular file.
//
// In a folder that someone other than the user (and root) can write, the last name is not followed
// when it is a link, and only a regular file that the user owns, with no second name, is read; the
// folders on the way are checked one by one, so a link planted further up is refused as well.
// Blocks; see readLogTails.
std::optional<QByteArray> readLogTail(const QString& path, const LogTailLimits& limits = {});

// readLogTail for each path, in order, on a worker thread while the caller is suspended.
QCoro::Task<QList<std::optional<QByteArray>>> readLogTails(QStringList paths, LogTailLimits limits = {});
