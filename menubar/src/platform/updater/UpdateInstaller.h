#pragma once

#include "platform/updater/Appcast.h"
#include "platform/updater/UpdateError.h"
#include "platform/updater/UpdateLimits.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class QTemporaryDir;

// The version an install replaced, kept in the work folder beside the app folder until this object
// goes, so that the install can be undone while the new version has not started.
class ReplacedVersion {
public:
    ReplacedVersion(std::unique_ptr<QTemporaryDir> workFolder, QString bundlePath, QString path);
    // Removes the work folder and the replaced version in it (blocking), unless restore() failed.
    ~ReplacedVersion();
    ReplacedVersion(const ReplacedVersion&) = delete;
    ReplacedVersion& operator=(const ReplacedVersion&) = delete;

    // Puts the replaced version back in the app folder. On failure it stays at path(), which is
    // then kept, and the reason is returned.
    std::optional<QString> restore();
    QString path() const { return m_path; }

private:
    std::unique_ptr<QTemporaryDir> m_workFolder;
    QString m_bundlePath;
    QString m_path;
};

namespace UpdateInstaller {

// Settles what can be settled before a byte is fetched: the app's key, the release's signature,
// that it is newer, and that its address may be used.
std::optional<UpdateError> preflight(const AppcastItem& item, const QString& bundlePath);

// Downloads the release's archive next to the app folder (at most the feed's length, or the
// download limit when the feed gives none) and installs it with installArchive. Gives the version
// it replaced, to put back or drop.
// The caller keeps item, bundlePath and limits alive until the task ends.
QCoro::Task<std::variant<std::shared_ptr<ReplacedVersion>, UpdateError>>
install(QNetworkAccessManager* network, const AppcastItem& item, const QString& bundlePath,
        std::chrono::milliseconds transferTimeout, const UpdateLimits& limits);

// Installs a downloaded archive, in this order: size against the feed, signature against the
// app's SUPublicEDKey, unpacking into a folder beside the app folder within the limits, checks that
// the unpacked app is newer than the installed one, that its links stay inside it and that its
// CFBundleExecutable is an executable file in Contents/MacOS, and the swap. Nothing is unpacked
// before the signature holds, and the installed app folder is untouched unless every step succeeds.
// The replaced version is handed to `replaced` when given, else removed.
// Blocking: run it off the main thread.
std::optional<UpdateError> installArchive(const QString& archivePath, const AppcastItem& item,
                                          const QString& bundlePath, const UpdateLimits& limits = {},
                                          std::shared_ptr<ReplacedVersion>* replaced = nullptr);

} // namespace UpdateInstaller
