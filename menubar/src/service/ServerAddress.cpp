#include "service/ServerAddress.h"

#include "platform/DecimalText.h"
#include "platform/UserDefaults.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// Spaces and tabs only: line breaks stay and make the text fail to parse.
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<QUrl> parseUrl(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// The host as written: QUrl lower-cases it and expands short IPv4 forms, and the rules below
// look at the text itself.
QString hostAsWritten(const QString& text) {
    const qsizetype start = text.indexOf(QLatin1String("://"));
    if (start < 0)
        return {};
    QString authority = text.mid(start + 3);
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0)
        authority.truncate(end);
    authority = authority.mid(authority.lastIndexOf(u'@') + 1);
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        return close < 0 ? QString() : authority.mid(1, close - 1);
    }
    const qsizetype colon = authority.lastIndexOf(u':');
    return colon >= 0 ? authority.left(colon) : authority;
}

// The ordinary decimal conversion (an optional sign, then digits) with a value from 0 to 255.
bool isOctet(const QString& piece) {
    const std::optional<qint64> value = parseSignedDecimal(piece);
    return value && *value >= 0 && *value <= 255;
}

// Only an address whose host is this machine by name or loopback address follows the agent; a
// host that merely contains such a text (mylocalhost.example.com) is another machine.
bool isLocalAddress(const QString& text) {
    const QString host = hostAsWritten(trimSpacesAndTabs(text));
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
}

} // namespace

ServerAddress::ServerAddress(std::shared_ptr<UserDefaults> defaults) : m_defaults(std::move(defaults)) {
    const QString stored =
        (m_defaults ? m_defaults->stringForKey(serverURLKey) : std::nullopt).value_or(defaultServerURLString);
    m_text = isValidServerURL(stored) ? stored : defaultServerURLString;
}

void ServerAddress::assign(const QString& text) {
    m_text = text;
    if (m_defaults)
        m_defaults->setString(serverURLKey, m_text);
}

QUrl ServerAddress::serverURL(const QString& text) {
    return parseUrl(trimSpacesAndTabs(text)).value_or(QUrl(defaultServerURLString));
}

bool ServerAddress::isValidServerURL(const QString& text) {
    const QString trimmed = trimSpacesAndTabs(text);
    const auto url = parseUrl(trimmed);
    if (!url)
        return false;
    const QString scheme = url->scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (url->host().isEmpty())
        return false;
    const QString host = hostAsWritten(trimmed);
    if (host == QLatin1String("localhost"))
        return true;
    const QStringList pieces = host.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() == 4 && std::all_of(pieces.begin(), pieces.end(), isOctet))
        return true;
    static const QRegularExpression hostName(QStringLiteral(
        "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+$"));
    return hostName.match(host).hasMatch();
}

std::optional<QString> ServerAddress::followingPort(const QString& text, qint64 port) {
    if (!isLocalAddress(text))
        return std::nullopt;
    const QString local = QStringLiteral("http://localhost:") + QString::number(port);
    if (local == text)
        return std::nullopt;
    return local;
}
