#pragma once

#include <QString>
#include <QVariant>
#include <optional>

// The app's persistent key-value settings ("astrelo.serverURL" and the like).
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual QVariant value(const QString& key) const = 0; // invalid when absent
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;

    bool contains(const QString& key) const { return value(key).isValid(); }
    // The stored text; nothing when the key is absent or holds no text.
    std::optional<QString> stringForKey(const QString& key) const;
    // The stored boolean; false when absent or not a boolean.
    bool boolForKey(const QString& key) const;
    void setString(const QString& key, const QString& text) { setValue(key, text); }
    void setBool(const QString& key, bool flag) { setValue(key, flag); }
};

// Kept in an INI file through QSettings (by default the per-user configuration folder, which
// follows XDG_CONFIG_HOME).
class SettingsUserDefaults final : public UserDefaults {
public:
    explicit SettingsUserDefaults(QString filePath = defaultFilePath());
    static QString defaultFilePath();
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;

private:
    QString m_filePath;
};

// For tests.
class MemoryUserDefaults final : public UserDefaults {
public:
    QVariant value(const QString& key) const override { return m_values.value(key); }
    void setValue(const QString& key, const QVariant& value) override { m_values.insert(key, value); }
    void remove(const QString& key) override { m_values.remove(key); }

private:
    QVariantMap m_values;
};
