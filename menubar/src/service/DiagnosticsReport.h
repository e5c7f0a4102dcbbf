#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <optional>

// The pieces of the diagnostics report, as pure functions of what the tools and files gave.
// A section is its "=== title ===" line directly followed by its body; the report joins its sections
// with one empty line and adds no line feed of its own after a body.
namespace DiagnosticsReport {

inline constexpr qsizetype logTailPieces = 200;
inline constexpr qsizetype systemLogTailPieces = 150;
// A log file's line is cut to this many characters in the report, with an ellipsis after it.
inline constexpr qsizetype logLineLimit = 4096;

// The last `pieces` pieces of the text split at every line feed, joined again with line feeds.
// A final line feed counts as the start of a last, empty piece.
QString tail(const QString& text, qsizetype pieces);

// A file's bytes as text: UTF-16 or UTF-32 when a byte-order mark says so, else UTF-8, with
// malformed bytes shown as replacement characters so that one torn write keeps the rest readable.
QString decodeText(const QByteArray& bytes);

// "~" and "~/..." in the given home folder, "~user/..." in that user's home; anything else unchanged.
QString expandTilde(const QString& path, const QString& homeDir);

// Each piece of the text split at line feeds, cut to `limit` characters followed by "…".
QString capLines(const QString& text, qsizetype limit);

// A property-list value as one entry line shows it: text unchanged; inside arrays and
// dictionaries text is quoted, so that "8080" and 8080 can be told apart.
QString describeValue(const QVariant& value);
// "key: value" for every entry, sorted by code point, one a line, with secrets hidden (see
// SecretRedaction): in EnvironmentVariables the value of a secret variable shows as <redacted>,
// ProgramArguments as redactArgument gives each, and every other text as redactValue gives it.
QString plistEntryLines(const QVariantMap& plist);

QString lastErrorSection(const QString& lastError);
// launchctl print's output with its secrets hidden (SecretRedaction::redactPrintedService).
QString agentPrintSection(const QString& output);
QString bootstrapSection(std::int32_t status, const QString& output);
QString plistSection(const QString& path, const QVariantMap& plist);
// A log path named by the agent's property list; `text` is nothing when the file could not be read.
QString plistLogSection(const QString& key, const QString& expandedPath, const std::optional<QString>& text);
// One of the fixed log locations; nothing when the file could not be read or is empty.
std::optional<QString> fixedLogSection(const QString& path, const std::optional<QString>& text);
QString portSection(qint64 port, const QString& output);
QString firewallSection(const QString& stateOutput, const QString& rulesOutput);
QString packetFilterSection(const QString& output);
QString systemLogSection(const QString& subsystem, const QString& output);

// The files the server or older set-ups may have logged to, besides the agent's own log paths.
// `sharedTempFolder` is the system's temporary folder that every user can write.
QStringList fixedLogPaths(const QString& homeDir, const QString& label, const QString& sharedTempFolder);

// The report: the sections joined with one empty line, with control characters made visible so
// that the file is safe to print on a terminal.
QString join(const QStringList& sections);

} // namespace DiagnosticsReport
