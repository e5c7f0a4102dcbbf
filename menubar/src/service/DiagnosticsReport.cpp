#include "service/DiagnosticsReport.h"

#include <QDateTime>
#include <QLocale>
#include <QStringDecoder>
#include <algorithm>
#include <pwd.h>
#include <vector>

namespace DiagnosticsReport {

namespace {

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

QString describe(const QVariant& value, int indent, bool nested) {
    const QString inner(indent + 4, u' ');
    const QString outer(indent, u' ');
    switch (value.typeId()) {
    case QMetaType::QString:
        return nested ? quoted(value.toString()) : value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODate);
    case QMetaType::QByteArray:
        return u'<' + QString::fromLatin1(value.toByteArray().toHex()) + u'>';
    case QMetaType::QVariantList: {
        const QVariantList items = value.toList();
        if (items.isEmpty())
            return QStringLiteral("()");
        QStringList lines;
        for (const QVariant& item : items)
            lines.append(inner + describe(item, indent + 4, true));
        return QStringLiteral("(\n") + lines.join(QStringLiteral(",\n")) + u'\n' + outer + u')';
    }
    case QMetaType::QVariantMap: {
        const QVariantMap entries = value.toMap();
        if (entries.isEmpty())
            return QStringLiteral("{}");
        QString text = QStringLiteral("{\n");
        for (auto it = entries.begin(); it != entries.end(); ++it)
            text += inner + it.key() + QStringLiteral(" = ") + describe(it.value(), indent + 4, true) +
                    QStringLiteral(";\n");
        return text + outer + u'}';
    }
    default:
        return value.toString(); // the integers
    }
}

std::optional<QString> userHome(const QString& user) {
    const QByteArray name = user.toLocal8Bit();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return QString::fromLocal8Bit(found->pw_dir);
}

} // namespace

QString tail(const QString& text, qsizetype pieces) {
    const QStringList all = text.split(u'\n');
    return all.mid(std::max<qsizetype>(0, all.size() - pieces)).join(u'\n');
}

QString decodeText(const QByteArray& bytes) {
    const auto encoding = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8), QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QString expandTilde(const QString& path, const QString& homeDir) {
    if (!path.startsWith(u'~'))
        return path;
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
    std::vector<QByteArray> lines; // UTF-8 byte order is code point order
    for (auto it = plist.begin(); it != plist.end(); ++it)
        lines.push_back((it.key() + QStringLiteral(": ") + describeValue(it.value())).toUtf8());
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
    return section(QStringLiteral("launchctl print"),
                   orFallback(output, QStringLiteral("(service not loaded)")));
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
    if (!text || text->isEmpty())
        return section(title, QStringLiteral("(file not found or empty)"));
    return section(tailTitle(title), tail(*text, logTailPieces));
}

std::optional<QString> fixedLogSection(const QString& path, const std::optional<QString>& text) {
    if (!text || text->isEmpty())
        return std::nullopt;
    return section(tailTitle(path), tail(*text, logTailPieces));
}

QString portSection(qint64 port, const QString& output) {
    return section(QStringLiteral("Port bindings (HTTP ") + QString::number(port) + u')',
                   orFallback(output, QStringLiteral("(nothing listening on this port)")));
}

QString firewallSection(const QString& stateOutput, const QString& rulesOutput) {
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
    if (output.count(u'\n') < 1)
        return section(title, QStringLiteral("(no entries)"));
    return section(title, tail(output, systemLogTailPieces));
}

QStringList fixedLogPaths(const QString& homeDir, const QString& label) {
    return {homeDir + QStringLiteral("/Library/Logs/Astrelo/service.log"),
            homeDir + QStringLiteral("/Library/Logs/") + label + QStringLiteral(".log"),
            QStringLiteral("/tmp/") + label + QStringLiteral(".out"),
            QStringLiteral("/tmp/") + label + QStringLiteral(".err")};
}

QString join(const QStringList& sections) {
    return sections.join(QStringLiteral("\n\n"));
}

} // namespace DiagnosticsReport
