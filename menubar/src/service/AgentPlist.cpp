/*
 * Reads and writes the agent's property list and makes the folders it names. Every read parses the
 * file anew through readAgentPlist and falls back to a fixed value when the file, the key or the
 * right type is missing. Writes build or edit a PropertyList::Document, turn it into bytes through
 * encoded(), which throws when that fails, and hand them to write(), which replaces the file at
 * once. setAside() and removeLeftovers() share one name shape, the agent's name, a dot and six
 * letters or digits, so that what one leaves the other clears. Failures surface as PlatformError.
 */
#include "service/AgentPlist.h"

#include "platform/AtomicFile.h"
#include "platform/DecimalText.h"
#include "platform/PlatformError.h"
#include "platform/UnifiedLog.h"
#include "service/AgentLabel.h"
#include "service/ServicePolicy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr qint64 defaultPort = 8080;

// Nothing when there is no file, EnvironmentVariables is not a dictionary, or the named value is
// not text.
std::optional<QString> environmentText(const std::optional<QVariantMap>& plist, const QString& name) {
    if (!plist)
        return std::nullopt;
    const QVariant environment = plist->value(QStringLiteral("EnvironmentVariables"));
    if (environment.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant value = environment.toMap().value(name);
    if (!PropertyList::isText(value))
        return std::nullopt;
    return value.toString();
}

// With intermediate folders and the default permissions; an existing folder is fine.
void createFolder(const QString& path) {
    std::error_code error;
    const std::filesystem::path folder(path.toStdString());
    std::filesystem::create_directories(folder, error);
    // An existing folder gives no error; the check that follows turns a path that exists but is no
    // folder into one.
    if (!error && !std::filesystem::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) {
        throw PlatformError(QStringLiteral("The folder “%1” could not be created: %2.")
                                .arg(path, QString::fromStdString(error.message())));
    }
}

} // namespace

AgentPlist::AgentPlist(const QString& homeDir)
    : m_path(homeDir + QStringLiteral("/Library/LaunchAgents/") + agentLabel + QStringLiteral(".plist")),
      m_launchAgentsDir(homeDir + QStringLiteral("/Library/LaunchAgents")),
      m_logDir(homeDir + QStringLiteral("/Library/Logs/Astrelo")),
      m_defaultDataDir(homeDir + QStringLiteral("/Library/Application Support/Astrelo")) {}

bool AgentPlist::exists() const {
    return QFileInfo::exists(m_path);
}

std::optional<QVariantMap> AgentPlist::readAgentPlist() const {
    return PropertyList::readDictionaryFile(m_path);
}

qint64 AgentPlist::readAgentPort() const {
    const std::optional<QString> text = environmentText(readAgentPlist(), QStringLiteral("PORT"));
    // A PORT that is not a whole number falls back to 8080 like a missing one.
    return text ? parseSignedDecimal(*text).value_or(defaultPort) : defaultPort;
}

std::optional<QString> AgentPlist::readAgentDataDir() const {
    return environmentText(readAgentPlist(), QStringLiteral("DATA_DIR"));
}

QString AgentPlist::dataFolder() const {
    return readAgentDataDir().value_or(m_defaultDataDir);
}

bool AgentPlist::readRunAtLoad() const {
    const std::optional<QVariantMap> plist = readAgentPlist();
    if (!plist)
        return true;
    const QVariant value = plist->value(QStringLiteral("RunAtLoad"));
    return value.typeId() == QMetaType::Bool ? value.toBool() : true;
}

std::optional<QStringList> AgentPlist::programArguments() const {
    const std::optional<QVariantMap> plist = readAgentPlist();
    if (!plist)
        return std::nullopt;
    const QVariant arguments = plist->value(QStringLiteral("ProgramArguments"));
    if (arguments.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList texts;
    for (const QVariant& argument : arguments.toList()) {
        // One element that is not text rejects the whole list.
        if (!PropertyList::isText(argument))
            return std::nullopt;
        texts.append(argument.toString());
    }
    return texts;
}

QString AgentPlist::standardErrorPath() const {
    if (const std::optional<QVariantMap> plist = readAgentPlist()) {
        const QVariant named = plist->value(QStringLiteral("StandardErrorPath"));
        if (PropertyList::isText(named))
            return named.toString();
    }
    return m_logDir + QStringLiteral("/stderr.log");
}

void AgentPlist::writeAgentPlist(const QString& programPath) const {
    createFolder(m_logDir);
    // The existing file is read as a Document, so its own keys survive the rebuild; the working
    // directory it gets may come from its DATA_DIR.
    const PropertyList::Document plist = ServicePolicy::buildAgentPlist(
        PropertyList::Document::readDictionaryFile(m_path), agentLabel, programPath, m_defaultDataDir,
        m_logDir, ServicePolicy::runtimeOptionDefaults());
    if (const std::optional<QString> workingDirectory = plist.root().text(QStringLiteral("WorkingDirectory")))
        createFolder(*workingDirectory);
    // Encoded before the LaunchAgents folder is made, so a document that cannot be encoded leaves
    // that folder as it was.
    const QByteArray bytes = encoded(plist);
    createFolder(m_launchAgentsDir);
    write(bytes);
}

void AgentPlist::rewrite(const std::function<void(PropertyList::Dictionary&)>& change) const {
    QString why;
    std::optional<PropertyList::Document> plist = PropertyList::Document::readDictionaryFile(m_path, &why);
    if (!plist) {
        throw PlatformError(QStringLiteral("The launch agent property list “%1” could not be read: %2.")
                                .arg(m_path, why));
    }
    // What gets encoded is *plist, so change's edits are written only through root's view of that
    // document.
    PropertyList::Dictionary root = plist->root();
    change(root);
    write(encoded(*plist));
}

QByteArray AgentPlist::encoded(const PropertyList::Document& plist) const {
    QString why;
    const std::optional<QByteArray> bytes = plist.encodeForFile(&why);
    if (!bytes) {
        throw PlatformError(
            QStringLiteral("The launch agent property list “%1” was left as it was: %2.").arg(m_path, why));
    }
    return *bytes;
}

void AgentPlist::write(const QByteArray& bytes) const {
    // Replaced whole, so that a failed write cannot leave a truncated agent behind.
    QString error;
    if (!writeFileAtomically(m_path, bytes, &error))
        throw PlatformError(QStringLiteral("The file “%1” could not be written: %2.").arg(m_path, error));
}

std::optional<QString> AgentPlist::setAside() const {
    // QFileInfo::exists follows links and is false for a dangling one; the isSymLink test makes a
    // broken link be moved too.
    if (!QFileInfo(m_path).isSymLink() && !QFileInfo::exists(m_path))
        return std::nullopt;
    // The same kind of name a write's temporary file has, so that a process killed before it
    // removes the file leaves nothing the next start does not clear.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Up to 16 random names are tried before giving up.
    for (int attempt = 0; attempt < 16; ++attempt) {
        QString aside = m_path + u'.';
        for (int i = 0; i < 6; ++i)
            aside += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
        if (QFileInfo(aside).isSymLink() || QFileInfo::exists(aside))
            continue;
        if (std::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(aside).constData()) == 0)
            return aside;
        const int error = errno;
        // ENOENT means the file went away after the check above, so there is nothing to set aside.
        if (error == ENOENT)
            return std::nullopt;
        throw PlatformError(QStringLiteral("The launch agent property list “%1” could not be removed: %2.")
                                .arg(m_path, QString::fromLocal8Bit(std::strerror(error))));
    }
    // Reached only when all 16 names were taken.
    throw PlatformError(QStringLiteral("The launch agent property list “%1” could not be removed.").arg(m_path));
}

void AgentPlist::removeSetAside(const QString& path) {
    // The result is ignored; a file that stays is cleared by removeLeftovers.
    QFile::remove(path);
}

void AgentPlist::removeLeftovers() const {
    // The file name is escaped, so its dots match only dots: "com.astrelo.app.plist.aB3xY9"
    // matches, "com.astrelo.app.plist.tmp" does not.
    const QRegularExpression leftover(QStringLiteral("^%1\\.[A-Za-z0-9]{6}$")
                                                 .arg(QRegularExpression::escape(QFileInfo(m_path).fileName())));
    const QDir folder(m_launchAgentsDir);
    // Hidden and System widen the listing; the checks below keep only regular files.
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::System | QDir::Hidden)) {
        if (!leftover.match(entry.fileName()).hasMatch())
            continue;
        // Only files of our own making: a folder or a link under such a name is someone else's.
        if (entry.isSymLink() || !entry.isFile())
            continue;
        // A failure is logged and the loop goes on with the other entries.
        if (!QFile::remove(entry.filePath()))
            serviceLogger().error(QStringLiteral("A leftover of an earlier write could not be removed: %1")
                                      .arg(entry.filePath()));
    }
}
