#pragma once

#include "platform/updater/Appcast.h"
#include "platform/updater/UpdateError.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace UpdateInstaller {

// Settles what can be settled before a byte is fetched: the app's key, the release's signature,
// that it is newer, and that its address may be used.
std::optional<UpdateError> preflight(const AppcastItem& item, const QString& bundlePath);

// Downloads the release's archive next to the app folder and installs it with installArchive.
// Nothing on success: the new version is then in the app folder.
// The caller keeps item and bundlePath alive until the task ends.
QCoro::Task<std::optional<UpdateError>> install(QNetworkAccessManager* network, const AppcastItem& item,
                                                const QString& bundlePath,
                                                std::chrono::milliseconds transferTimeout);

// Installs a downloaded archive, in this order: size against the feed, signature against the
// app's SUPublicEDKey, unpacking into a folder beside the app folder, a check that the unpacked
// app is newer than the installed one, and the swap. Nothing is unpacked before the signature
// holds, and the installed app folder is untouched unless every step succeeds.
// Blocking: run it off the main thread.
std::optional<UpdateError> installArchive(const QString& archivePath, const AppcastItem& item,
                                          const QString& bundlePath);

} // namespace UpdateInstaller
