#pragma once

#include <QByteArray>
#include <QString>

// Replaces the whole file at once: the bytes go to a temporary file beside it, which then takes
// the file's place. A write that fails or is cut short leaves the old file as it was.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* errorString = nullptr);
