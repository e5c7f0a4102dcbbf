#include "platform/LoginItem.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString entryName = QStringLiteral("AstreloMacLegacy.desktop");

// One argument of an Exec line: always quoted, with the characters that stay special inside
// quotes escaped, and '%' doubled so that it is not read as a field code.
QString quoteExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

// The Exec value is itself a string value of the entry, which has its own escapes.
QString escapeStringValue(const QString& value) {
    QString escaped;
    for (const QChar c : value) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

AutostartLoginItem::AutostartLoginItem(QString executablePath)
    : m_executablePath(std::move(executablePath)) {}

QString AutostartLoginItem::entryPath() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules ask.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return QDir(configHome).filePath(QStringLiteral("autostart/") + entryName);
}

bool AutostartLoginItem::registerApp() {
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Astrelo\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(escapeStringValue(quoteExecArgument(m_executablePath)));
    return writeFileAtomically(path, entry.toUtf8());
}

QCoro::Task<bool> AutostartLoginItem::unregisterApp() {
    co_return QFile::remove(entryPath());
}
