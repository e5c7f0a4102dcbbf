#include "platform/AtomicFile.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "service/ServiceController.h"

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
    const PropertyList::Document plist = ServicePolicy::buildAgentPlist(
        PropertyList::Document::readDictionaryFile(m_agentPlistPath), agentLabel, programPath,
        defaultDataDir(), m_agentLogDir, ServicePolicy::runtimeOptionDefaults());
    if (const std::optional<QString> workingDirectory = plist.root().text(QStringLiteral("WorkingDirectory")))
        createFolder(*workingDirectory);
    const std::optional<QByteArray> xml = plist.toXml();
    if (!xml)
        throw PlatformError(QStringLiteral("The launch agent property list could not be serialised."));
    createFolder(launchAgentsDir());

    // Replaced whole, so that a failed write cannot leave a truncated agent behind.
    QString error;
    if (!writeFileAtomically(m_agentPlistPath, *xml, &error))
        throw PlatformError(
            QStringLiteral("The file “%1” could not be written: %2.").arg(m_agentPlistPath, error));
}

bool ServiceController::rewriteAgentPlist(const std::function<void(PropertyList::Dictionary&)>& change) {
    std::optional<PropertyList::Document> plist =
        PropertyList::Document::readDictionaryFile(m_agentPlistPath);
    if (!plist)
        return false;
    PropertyList::Dictionary root = plist->root();
    change(root);
    const std::optional<QByteArray> xml = plist->toXml();
    if (!xml)
        return false;
    // A failed write is passed over: the callers go on, and every reader sees the old file.
    writeFileAtomically(m_agentPlistPath, *xml);
    return true;
}
