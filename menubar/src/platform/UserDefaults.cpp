/*
 * Turns stored QVariants into text or a boolean, and keeps the values in an INI file through
 * QSettings. Each read, write and removal opens the file afresh, and writes are synced at once, so
 * a later read always goes back to the file.
 */
#include "platform/UserDefaults.h"

#include <QSettings>
#include <QStandardPaths>

std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
    const QVariant stored = value(key);
    // Only scalar types become text: a stored Int 5 gives "5" and a Bool true gives "true", while
    // an absent key (an invalid QVariant), a list or a map gives nothing.
    switch (stored.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return stored.toString();
    default:
        return std::nullopt;
    }
}

// The comparison is exact, so stored text "1", "True" or "yes" all read as false.
bool UserDefaults::boolForKey(const QString& key) const {
    const QVariant stored = value(key);
    if (stored.typeId() == QMetaType::Bool)
        return stored.toBool();
    // The INI file gives every value back as text.
    if (stored.typeId() == QMetaType::QString)
        return stored.toString() == QLatin1String("true");
    return false;
}

SettingsUserDefaults::SettingsUserDefaults(QString filePath) : m_filePath(std::move(filePath)) {}

QString SettingsUserDefaults::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Astrelo/AstreloMacLegacy.ini");
}

// A fresh QSettings per call: another process (or another instance here) may have changed the file.
QVariant SettingsUserDefaults::value(const QString& key) const {
    return QSettings(m_filePath, QSettings::IniFormat).value(key);
}

void SettingsUserDefaults::setValue(const QString& key, const QVariant& value) {
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.setValue(key, value);
    // Flushing here puts the value on disk before the next fresh QSettings in value reads the
    // file.
    settings.sync();
}

void SettingsUserDefaults::remove(const QString& key) {
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.remove(key);
    settings.sync();
}
