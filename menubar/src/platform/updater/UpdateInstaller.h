#pragma once

#include "platform/updater/Appcast.h"
#include "platform/updater/UpdateError.h"
#include "platform/updater/UpdateLimits.h"
#include "platform/updater/UpdateNetwork.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class TransferCancel;
class WorkFolder;

// The version an install replaced, kept in the work folder beside the app folder until this object
// goes, so that the install can be undone while the new version has not started.
class ReplacedVersion {
public:
    ReplacedVersion(std::unique_ptr<WorkFolder> workFolder, QString bundlePath, QString path);
    // Removes the work folder and the replaced version in it (blocking), unless restore() failed
    // or it is kept.
    ~ReplacedVersion();
    ReplacedVersion(const ReplacedVersion&) = delete;
    ReplacedVersion& operator=(const ReplacedVersion&) = delete;

    // Puts the replaced version back in the app folder. On failure it stays at path(), which is
    // then kept, and the reason is returned.
    std::optional<QString> restore();
    // Leaves the work folder for the next start of the app to clear (see UpdateLeftovers), so that
    // this copy can end at once.
    void keep();
    QString path() const { return m_path; }

private:
    std::unique_ptr<WorkFolder> m_workFolder;
    QString m_bundlePath;
    QString m_path;
};

namespace UpdateInstaller {

// Settles what can be settled before a byte is fetched: the app's key, the release's signature,
// that it is newer, and that its address may be used.
std::optional<UpdateError> preflight(const AppcastItem& item, const QString& bundlePath);

// Downloads the release's archive next to the app folder (at most the feed's length, or the
// download limit when the feed gives none, at `pace` or faster, until `cancel` is cancelled) and
// installs it with installArchive. `downloaded` runs once the archive is complete, before it is
// verified and unpacked, which cannot be cancelled. Gives the version it replaced, to put back or
// drop.
// The caller keeps every argument alive until the task ends.
QCoro::Task<std::variant<std::shared_ptr<ReplacedVersion>, UpdateError>>
install(QNetworkAccessManager* network, const AppcastItem& item, const QString& bundlePath,
        const UpdateNetwork::TransferPace& pace, const UpdateLimits& limits, const TransferCancel* cancel,
        const std::function<void()>& downloaded);

// Installs a downloaded archive, in this order: size against the feed, signature against the
// app's SUPublicEDKey, unpacking into a folder beside the app folder within the limits, checks that
// the unpacked app is newer than the installed one, that its links stay inside it and that its
// CFBundleExecutable is an executable file in Contents/MacOS, and the swap. Nothing is unpacked
// before the signature holds, and the installed app folder is untouched unless every step succeeds.
// Files and folders get the archive's permissions without group and other write, set-user-ID,
// set-group-ID and sticky bits, whatever the archive says.
// The replaced version is handed to `replaced` when given, else removed.
// Blocking: run it off the main thread.
std::optional<UpdateError> installArchive(const QString& archivePath, const AppcastItem& item,
                                          const QString& bundlePath, const UpdateLimits& limits = {},
                                          std::shared_ptr<ReplacedVersion>* replaced = nullptr);

} // namespace UpdateInstaller
