#include "service/SecretRedaction.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <iterator>

namespace SecretRedaction {

namespace {

const QString redactedText = QString::fromLatin1(redacted);

// The name's words: runs of letters or of digits, split where a lower-case letter meets a capital.
QStringList wordsOf(const QString& name) {
    QStringList words;
    QString current;
    QChar previous;
    for (const QChar c : name) {
        const bool boundary = !current.isEmpty() && (c.isDigit() != previous.isDigit() ||
                                                     (previous.isLower() && c.isUpper()));
        if (!c.isLetterOrNumber() || boundary) {
            if (!current.isEmpty())
                words.append(current);
            current.clear();
        }
        if (c.isLetterOrNumber())
            current.append(c);
        previous = c;
    }
    if (!current.isEmpty())
        words.append(current);
    return words;
}

// "--name=value" at the start of the text or after white space; the value runs to the next white space.
const QRegularExpression& optionInText() {
    static const QRegularExpression pattern(QStringLiteral("(?<!\\S)--([A-Za-z0-9][A-Za-z0-9_.\\-]*)=(\\S+)"));
    return pattern;
}

// A whole argument "--name=value"; the value is the rest of it, line feeds included.
const QRegularExpression& optionArgument() {
    static const QRegularExpression pattern(QStringLiteral("^--([A-Za-z0-9][A-Za-z0-9_.\\-]*)=(.+)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

QString redactSecretOptions(const QString& text) {
    QString result;
    qsizetype done = 0;
    auto it = optionInText().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (!isSecretName(match.captured(1)))
            continue;
        result += QStringView(text).mid(done, match.capturedStart(2) - done).toString();
        result += redactedText;
        done = match.capturedEnd(2);
    }
    return done == 0 ? text : result + text.mid(done);
}

bool isSchemeCharacter(QChar c) {
    return c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.';
}

// The password of every "scheme://user:password@host": the authority ends at the first '/', '?',
// '#' or white space, and its user information at the last '@' in it, as URL parsers read it.
QString redactUrlPasswords(const QString& text) {
    QString result = text;
    qsizetype from = 0;
    while ((from = result.indexOf(QLatin1String("://"), from)) >= 0) {
        const qsizetype start = from + 3;
        if (from == 0 || !isSchemeCharacter(result[from - 1])) {
            from = start;
            continue;
        }
        qsizetype end = start;
        while (end < result.size() && !result[end].isSpace() && result[end] != u'/' && result[end] != u'?' &&
               result[end] != u'#')
            ++end;
        const qsizetype at = result.lastIndexOf(u'@', end - 1);
        if (at >= start) {
            const qsizetype colon = result.indexOf(u':', start);
            if (colon >= 0 && colon + 1 < at) {
                result.replace(colon + 1, at - colon - 1, redactedText);
                end += redactedText.size() - (at - colon - 1);
            }
        }
        from = end;
    }
    return result;
}

qsizetype indentation(QStringView line) {
    qsizetype count = 0;
    while (count < line.size() && (line[count] == u'\t' || line[count] == u' '))
        ++count;
    return count;
}

// A line without the carriage return of a CR LF line end.
QStringView content(QStringView line) {
    return line.endsWith(u'\r') ? line.chopped(1) : line;
}

// "NAME => value" inside an environment block: the name, and where the value starts.
struct Entry {
    QString name;
    qsizetype valueStart = -1;
};

Entry entryAt(QStringView line, qsizetype indent) {
    static const QLatin1String arrow(" => ");
    const qsizetype at = line.indexOf(arrow, indent);
    if (at <= indent)
        return {};
    const QStringView name = line.mid(indent, at - indent);
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.isSpace(); }))
        return {};
    return {name.toString(), at + arrow.size()};
}

// What launchctl prints after a block: more properties ("key = value", "key = {"), blank lines and
// the closing braces of the blocks around it, at the block's own indentation or less.
bool followedByStructure(const QStringList& lines, qsizetype next, qsizetype blockIndent) {
    static const QRegularExpression property(QStringLiteral("^[A-Za-z][A-Za-z0-9 _.()\\-]* = "));
    while (next < lines.size() && content(lines[next]).trimmed().isEmpty())
        ++next;
    if (next == lines.size())
        return true;
    const QStringView line = content(lines[next]);
    if (indentation(line) > blockIndent)
        return false;
    const QStringView text = line.trimmed();
    if (text == u"}") {
        // Only the closing braces of the blocks around it may follow, each further out than the
        // one before: a lone brace inside a value is followed by more of that value.
        qsizetype outer = indentation(line);
        for (qsizetype i = next + 1; i < lines.size(); ++i) {
            const QStringView rest = content(lines[i]);
            if (rest.trimmed().isEmpty())
                continue;
            if (rest.trimmed() != u"}" || indentation(rest) >= outer)
                return false;
            outer = indentation(rest);
        }
        return true;
    }
    return property.match(text).hasMatch();
}

enum class Block { None, Environment, Arguments };

} // namespace

bool isSecretName(const QString& name) {
    static const char* const fragments[] = {"TOKEN",      "SECRET", "PASS",   "PWD", "PRIVATE", "KEY",
                                            "CREDENTIAL", "AUTH",   "COOKIE", "DSN", "JWT"};
    if (std::any_of(std::begin(fragments), std::end(fragments), [&](const char* fragment) {
            return name.contains(QLatin1String(fragment), Qt::CaseInsensitive);
        }))
        return true;
    const QStringList words = wordsOf(name);
    return std::any_of(words.begin(), words.end(), [](const QString& word) {
        return word.compare(QLatin1String("PAT"), Qt::CaseInsensitive) == 0;
    });
}

QString redactValue(const QString& value) {
    return redactUrlPasswords(redactSecretOptions(value));
}

QString redactArgument(const QString& argument) {
    const QRegularExpressionMatch option = optionArgument().match(argument);
    if (option.hasMatch() && isSecretName(option.captured(1)))
        return argument.left(option.capturedStart(2)) + redactedText;
    return redactValue(argument);
}

QString redactPrintedService(const QString& output) {
    const QStringList lines = output.split(u'\n');
    QStringList kept;
    Block block = Block::None;
    qsizetype blockIndent = 0;
    QString blockIndentText;
    bool inSecret = false; // inside the lines of a secret variable's value
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const QStringView text = content(line);
        const qsizetype indent = indentation(text);
        if (block == Block::None) {
            const QStringView trimmed = text.trimmed();
            if (trimmed.endsWith(QLatin1String("environment = {")))
                block = Block::Environment;
            else if (trimmed == u"arguments = {")
                block = Block::Arguments;
            blockIndent = indent;
            blockIndentText = text.left(indent).toString();
            inSecret = false;
            kept.append(block == Block::None ? redactValue(line) : line);
            continue;
        }
        // The block's own closing brace: at the indentation of the line that opened it.
        if (text.mid(indent) == u"}" && text.left(indent) == blockIndentText &&
            followedByStructure(lines, i + 1, blockIndent)) {
            block = Block::None;
            kept.append(line);
            continue;
        }
        if (block == Block::Arguments) {
            kept.append(line.left(indent) + redactArgument(line.mid(indent)));
            continue;
        }
        const Entry entry = indent == blockIndent + 1 ? entryAt(text, indent) : Entry{};
        if (entry.valueStart > 0) {
            inSecret = isSecretName(entry.name);
            kept.append(inSecret ? line.left(entry.valueStart) + redactedText
                                 : line.left(entry.valueStart) + redactValue(line.mid(entry.valueStart)));
            continue;
        }
        if (!inSecret)
            kept.append(redactValue(line));
    }
    return kept.join(u'\n');
}

QString withoutControls(const QString& text) {
    QString result = text;
    for (qsizetype i = 0; i < result.size(); ++i) {
        const char16_t c = result[i].unicode();
        if (c == u'\t' || c == u'\n' || (c == u'\r' && i + 1 < result.size() && result[i + 1] == u'\n'))
            continue;
        if (c < 0x20)
            result[i] = QChar(char16_t(0x2400 + c)); // the control picture: ␛ for escape
        else if (c == 0x7F)
            result[i] = QChar(char16_t(0x2421));
        else if (c >= 0x80 && c <= 0x9F)
            result[i] = QChar::ReplacementCharacter;
    }
    return result;
}

} // namespace SecretRedaction
