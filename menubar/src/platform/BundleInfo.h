#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

// The app's own folder and its information dictionary. An executable at X.app/Contents/MacOS/name
// belongs to the app folder X.app; any other executable's bundle is the folder that holds it.
class BundleInfo {
public:
    BundleInfo() = default;
    explicit BundleInfo(QString bundlePath);
    static BundleInfo forExecutable(const QString& executablePath);
    static BundleInfo main(); // of the running program

    QString bundlePath() const { return m_bundlePath; }
    // Contents/Info.plist as a dictionary; nothing when missing or broken.
    std::optional<QVariantMap> infoDictionary() const;
    // A text value of the information dictionary; nothing when missing or not text.
    std::optional<QString> infoString(const QString& key) const;

private:
    QString m_bundlePath;
};
