#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The whole of a small file that the user or a download may have replaced with anything: a FIFO
// (whose open would wait for a writer), a device or a folder gives nothing, as does a file longer
// than maxBytes. Links are followed. Never blocks on the file's kind. When it gives nothing, `why`
// (if given) gets the reason in words: "it does not exist", "it is larger than 1 MiB", and the like.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes, QString* why = nullptr);
