/*
 * Turns the tools' output and the files' contents into the report's sections, each a header line
 * from section() followed by a body that falls back to a placeholder when empty. describe walks a
 * property-list value recursively and picks its redaction by where the value sits, and
 * plistEntryLines applies that to each top-level key before sorting the lines. Log text goes
 * through tail, then capLines. join makes control characters visible over the whole joined report,
 * so the section builders leave them as they are.
 */
#include "service/DiagnosticsReport.h"

#include "service/SecretRedaction.h"

#include <QDateTime>
#include <QLocale>
#include <QStringDecoder>
#include <algorithm>
#include <pwd.h>
#include <vector>

namespace DiagnosticsReport {

namespace {

// Used in tail titles, as in "path — last 200 lines".
const QString emDash(QChar(0x2014));

QString header(const QString& title) {
    return QStringLiteral("=== ") + title + QStringLiteral(" ===\n");
}

QString section(const QString& title, const QString& body) {
    return header(title) + body;
}

QString orFallback(const QString& output, const QString& fallback) {
    return output.isEmpty() ? fallback : output;
}

QString tailTitle(const QString& title) {
    return title + u' ' + emDash + QStringLiteral(" last ") + QString::number(logTailPieces) +
           QStringLiteral(" lines");
}

QString quoted(const QString& text) {
    QString escaped = text;
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    return u'"' + escaped + u'"';
}

// Which secrets a value's texts may hold, by where the value sits in the property list.
enum class Holds { Values, Arguments, Environment };

// indent is the column of the enclosing bracket, and items go four deeper. A list passes holds on
// to its items, so every ProgramArguments item gets redactArgument. A dictionary's entries fall
// back to Values, except that a secret name under Environment shows as redacted.
QString describe(const QVariant& value, int indent, bool nested, Holds holds = Holds::Values) {
    const QString inner(indent + 4, u' ');
    const QString outer(indent, u' ');
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString text = holds == Holds::Arguments ? SecretRedaction::redactArgument(value.toString())
                                                       : SecretRedaction::redactValue(value.toString());
        return nested ? quoted(text) : text;
    }
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
        // Gives the fewest digits that read back as the same double, so 0.1 shows as 0.1 and not
        // 0.10000000000000001.
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QDateTime:
        // In UTC, so the report reads the same whatever the machine's time zone.
        return value.toDateTime().toUTC().toString(Qt::ISODate);
    case QMetaType::QByteArray:
        // Raw data shows as hex in angle brackets: the bytes 0x01 0xff give <01ff>.
        return u'<' + QString::fromLatin1(value.toByteArray().toHex()) + u'>';
    case QMetaType::QVariantList: {
        const QVariantList items = value.toList();
        if (items.isEmpty())
            return QStringLiteral("()");
        QStringList lines;
        for (const QVariant& item : items)
            lines.append(inner + describe(item, indent + 4, true, holds));
        // ["a", 1] at indent 0 gives "(", then "    \"a\",", then "    1", then ")" on four lines.
        return QStringLiteral("(\n") + lines.join(QStringLiteral(",\n")) + u'\n' + outer + u')';
    }
    case QMetaType::QVariantMap: {
        const QVariantMap entries = value.toMap();
        if (entries.isEmpty())
            return QStringLiteral("{}");
        QString text = QStringLiteral("{\n");
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const QString shown = holds == Holds::Environment && SecretRedaction::isSecretName(it.key())
                                      ? QString::fromLatin1(SecretRedaction::redacted)
                                      : describe(it.value(), indent + 4, true, Holds::Values);
            text += inner + it.key() + QStringLiteral(" = ") + shown + QStringLiteral(";\n");
        }
        return text + outer + u'}';
    }
    default:
        return value.toString(); // the integers
    }
}

// A log's tail as the report shows it.
QString logTail(const QString& text) {
    // The tail comes first, so only the kept pieces are measured and cut.
    return capLines(tail(text, logTailPieces), logLineLimit);
}

std::optional<QString> userHome(const QString& user) {
    const QByteArray name = user.toLocal8Bit();
    passwd entry{};
    passwd* found = nullptr;
    // Uses a fixed buffer. Any failure, including an unknown user, gives nothing, and expandTilde
    // then returns the path unchanged.
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return QString::fromLocal8Bit(found->pw_dir);
}

} // namespace

QString tail(const QString& text, qsizetype pieces) {
    const QStringList all = text.split(u'\n');
    // "a\nb\n" splits into a, b and an empty piece, so with pieces = 2 the result is "b\n".
    return all.mid(std::max<qsizetype>(0, all.size() - pieces)).join(u'\n');
}

QString capLines(const QString& text, qsizetype limit) {
    QStringList pieces = text.split(u'\n');
    for (QString& piece : pieces) {
        if (piece.size() <= limit)
            continue;
        // If the last kept unit is a high surrogate, the cut comes one earlier so that a pair is
        // never split. That piece then keeps limit - 1 units before the ellipsis.
        const qsizetype cut = piece[limit - 1].isHighSurrogate() ? limit - 1 : limit;
        piece = piece.left(cut) + QChar(0x2026);
    }
    return pieces.join(u'\n');
}

QString decodeText(const QByteArray& bytes) {
    // Without a byte-order mark this gives nothing, and UTF-8 is used. Stateless keeps no partial
    // sequence for a later call, so bytes torn off at the end decode at once.
    const auto encoding = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8), QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QString expandTilde(const QString& path, const QString& homeDir) {
    if (!path.startsWith(u'~'))
        return path;
    // "~bob/x" gives user "bob" and rest "/x". "~bob" gives user "bob" and an empty rest. "~" and
    // "~/x" have an empty user and take homeDir.
    const qsizetype slash = path.indexOf(u'/');
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty())
        return homeDir + rest;
    const auto home = userHome(user);
    return home ? *home + rest : path;
}

QString describeValue(const QVariant& value) {
    return describe(value, 0, false);
}

QString plistEntryLines(const QVariantMap& plist) {
    // Sorting the bytes avoids QString's UTF-16 unit order, which puts characters above U+FFFF
    // before U+E000–U+FFFF. Whole lines are compared, so key "A B" sorts before "A", because a
    // space is lower than a colon.
    std::vector<QByteArray> lines; // UTF-8 byte order is code point order
    for (auto it = plist.begin(); it != plist.end(); ++it) {
        const Holds holds = it.key() == QLatin1String("EnvironmentVariables") ? Holds::Environment
                            : it.key() == QLatin1String("ProgramArguments")   ? Holds::Arguments
                                                                              : Holds::Values;
        lines.push_back((it.key() + QStringLiteral(": ") + describe(it.value(), 0, false, holds)).toUtf8());
    }
    std::sort(lines.begin(), lines.end());
    QStringList joined;
    for (const QByteArray& line : lines)
        joined.append(QString::fromUtf8(line));
    return joined.join(u'\n');
}

QString lastErrorSection(const QString& lastError) {
    return section(QStringLiteral("Last start error"), lastError);
}

QString agentPrintSection(const QString& output) {
    // The fallback is chosen after redaction, so only empty printed output gives "(service not
    // loaded)".
    return section(QStringLiteral("launchctl print"),
                   orFallback(SecretRedaction::redactPrintedService(output), QStringLiteral("(service not loaded)")));
}

QString bootstrapSection(std::int32_t status, const QString& output) {
    return section(QStringLiteral("bootstrap attempt (code ") + QString::number(status) + u')',
                   orFallback(output, QStringLiteral("(no output)")));
}

QString plistSection(const QString& path, const QVariantMap& plist) {
    return section(QStringLiteral("Plist (") + path + u')', plistEntryLines(plist));
}

QString plistLogSection(const QString& key, const QString& expandedPath, const std::optional<QString>& text) {
    const QString title = key + QStringLiteral(" (") + expandedPath + u')';
    // Unlike fixedLogSection, a named log that is missing or empty still gets its section, with a
    // placeholder.
    if (!text || text->isEmpty())
        return section(title, QStringLiteral("(file not found or empty)"));
    return section(tailTitle(title), logTail(*text));
}

std::optional<QString> fixedLogSection(const QString& path, const std::optional<QString>& text) {
    if (!text || text->isEmpty())
        return std::nullopt;
    return section(tailTitle(path), logTail(*text));
}

QString portSection(qint64 port, const QString& output) {
    return section(QStringLiteral("Port bindings (HTTP ") + QString::number(port) + u')',
                   orFallback(output, QStringLiteral("(nothing listening on this port)")));
}

QString firewallSection(const QString& stateOutput, const QString& rulesOutput) {
    // A state tool that printed nothing leaves "Global state: " with nothing after it, and the
    // rules part appears only when there is rules output.
    QString body = QStringLiteral("Global state: ") + stateOutput.trimmed();
    if (!rulesOutput.isEmpty())
        body += QStringLiteral("\n\nApp rules:\n") + rulesOutput;
    return section(QStringLiteral("macOS Application Firewall"), body);
}

QString packetFilterSection(const QString& output) {
    return section(QStringLiteral("pf Packet Filter"),
                   orFallback(output, QStringLiteral("(not active or permission denied)")));
}

QString systemLogSection(const QString& subsystem, const QString& output) {
    const QString title = QStringLiteral("Unified system log (last 30m, subsystem: ") + subsystem + u')';
    // Output without a single line feed, such as a lone heading line, counts as no entries.
    if (output.count(u'\n') < 1)
        return section(title, QStringLiteral("(no entries)"));
    return section(title, tail(output, systemLogTailPieces));
}

QStringList fixedLogPaths(const QString& homeDir, const QString& label, const QString& sharedTempFolder) {
    // The order is what callers index by: the tails list puts these after the property list's log
    // paths.
    return {homeDir + QStringLiteral("/Library/Logs/Astrelo/service.log"),
            homeDir + QStringLiteral("/Library/Logs/") + label + QStringLiteral(".log"),
            sharedTempFolder + u'/' + label + QStringLiteral(".out"),
            sharedTempFolder + u'/' + label + QStringLiteral(".err")};
}

QString join(const QStringList& sections) {
    // Applied once to the finished text, after the joining.
    return SecretRedaction::withoutControls(sections.join(QStringLiteral("\n\n")));
}

} // namespace DiagnosticsReport
