#pragma once

#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class UserDefaults;

// Where the server's web application answers, as the user's defaults keep it. The text is kept
// as stored or computed, spaces included; only the conversion to a URL trims it.
class ServerAddress {
public:
    static inline const QString serverURLKey = QStringLiteral("astrelo.serverURL");
    static inline const QString defaultServerURLString = QStringLiteral("http://localhost:8080");

    // The stored text when it is valid, else the default. Nothing is saved: a stored text that
    // failed stays stored until the address is next assigned.
    explicit ServerAddress(std::shared_ptr<UserDefaults> defaults);

    const QString& text() const { return m_text; }
    // Stores the text and saves it, changed or not.
    void assign(const QString& text);
    QUrl serverURL() const { return serverURL(m_text); }

    // The text trimmed of spaces and tabs as a URL; the default address's when it does not parse.
    static QUrl serverURL(const QString& text);
    // An http or https address whose host is localhost, a dotted IPv4 address or a name of two
    // labels or more.
    static bool isValidServerURL(const QString& text);
    // The local address for the agent's port: "http://localhost:<port>" when the text's host is
    // this machine (localhost or 127.0.0.1) and the text differs from it; nothing otherwise.
    static std::optional<QString> followingPort(const QString& text, qint64 port);

private:
    std::shared_ptr<UserDefaults> m_defaults;
    QString m_text;
};
