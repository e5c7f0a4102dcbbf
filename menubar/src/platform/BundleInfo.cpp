/*
 * Finds the app folder from the running executable and reads its Info.plist through PropertyList.
 * An empty bundle path, as the default constructor leaves, yields no dictionary and so no strings.
 */
#include "platform/BundleInfo.h"

#include "platform/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

BundleInfo::BundleInfo(QString bundlePath) : m_bundlePath(std::move(bundlePath)) {}

BundleInfo BundleInfo::forExecutable(const QString& executablePath) {
    const QString folder = QFileInfo(executablePath).absolutePath();
    // For /Apps/X.app/Contents/MacOS/x, folder is .../MacOS, contents is .../Contents, and the
    // bundle is /Apps/X.app.
    const QString contents = QFileInfo(folder).path();
    if (QFileInfo(folder).fileName() == QLatin1String("MacOS") &&
        QFileInfo(contents).fileName() == QLatin1String("Contents"))
        return BundleInfo(QFileInfo(contents).path());
    // For /usr/bin/astrelo the bundle is /usr/bin.
    return BundleInfo(folder);
}

BundleInfo BundleInfo::main() {
    // Without a QCoreApplication, the /proc link to the running executable stands in for the
    // application path.
    const QString executable = QCoreApplication::instance()
                                   ? QCoreApplication::applicationFilePath()
                                   : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return forExecutable(executable);
}

std::optional<QVariantMap> BundleInfo::infoDictionary() const {
    if (m_bundlePath.isEmpty())
        return std::nullopt;
    return PropertyList::readDictionaryFile(m_bundlePath + QStringLiteral("/Contents/Info.plist"));
}

std::optional<QString> BundleInfo::infoString(const QString& key) const {
    const auto info = infoDictionary();
    if (!info)
        return std::nullopt;
    const QVariant value = info->value(key);
    // Values that PropertyList::isText rejects give nothing, not a string conversion.
    if (!PropertyList::isText(value))
        return std::nullopt;
    return value.toString();
}
