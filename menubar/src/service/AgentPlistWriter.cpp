#include "platform/AtomicFile.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "service/ServiceController.h"

#include <QFile>
#include <filesystem>
#include <system_error>

namespace {

// With intermediate folders and the default permissions; an existing folder is fine.
void createFolder(const QString& path) {
    std::error_code error;
    const std::filesystem::path folder(path.toStdString());
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) {
        throw PlatformError(QStringLiteral("The folder “%1” could not be created: %2.")
                                .arg(path, QString::fromStdString(error.message())));
    }
}

} // namespace

void ServiceController::writeAgentPlist(const QString& programPath) {
    createFolder(m_agentLogDir);
    const QVariantMap plist =
        ServicePolicy::buildAgentPlist(readAgentPlist(), agentLabel, programPath, defaultDataDir(),
                                       m_agentLogDir, ServicePolicy::runtimeOptionDefaults());
    const QVariant workingDirectory = plist.value(QStringLiteral("WorkingDirectory"));
    if (PropertyList::isText(workingDirectory))
        createFolder(workingDirectory.toString());
    const std::optional<QByteArray> xml = PropertyList::toXml(plist);
    if (!xml)
        throw PlatformError(QStringLiteral("The launch agent property list could not be serialised."));
    createFolder(launchAgentsDir());

    // Replaced whole, so that a failed write cannot leave a truncated agent behind.
    QString error;
    if (!writeFileAtomically(m_agentPlistPath, *xml, &error))
        throw PlatformError(
            QStringLiteral("The file “%1” could not be written: %2.").arg(m_agentPlistPath, error));
}

bool ServiceController::rewriteAgentPlist(const std::function<void(QVariantMap&)>& change) {
    QFile file(m_agentPlistPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::optional<QVariantMap> plist = PropertyList::parseDictionary(file.readAll());
    if (!plist)
        return false;
    change(*plist);
    const std::optional<QByteArray> xml = PropertyList::toXml(*plist);
    if (!xml)
        return false;
    // A failed write is passed over: the callers go on, and every reader sees the old file.
    writeFileAtomically(m_agentPlistPath, *xml);
    return true;
}
