#include "platform/updater/UpdateInstaller.h"

#include "platform/BundleInfo.h"
#include "platform/updater/ArchiveExtraction.h"
#include "platform/updater/EdSignature.h"
#include "platform/updater/FolderSwap.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateNetwork.h"
#include "platform/updater/VersionComparison.h"

#include <QCoroThread>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <memory>

namespace {

const QString publicKeyKey = QStringLiteral("SUPublicEDKey");
const QString versionKey = QStringLiteral("CFBundleVersion");

QString installedVersion(const QString& bundlePath) {
    return BundleInfo(bundlePath).infoString(versionKey).value_or(QString());
}

bool hasDecodableKey(const QString& bundlePath) {
    const QString key = BundleInfo(bundlePath).infoString(publicKeyKey).value_or(QString());
    const auto decoded =
        QByteArray::fromBase64Encoding(key.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

// A work folder beside the app folder, so that the final rename stays on one file system.
QString workTemplate(const QString& bundlePath, const QString& suffix) {
    const QFileInfo info(bundlePath);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral("-update-XXXXXX") +
           suffix;
}

// The one app folder at the top of the unpacked archive.
std::optional<QString> unpackedAppFolder(const QString& root) {
    const QFileInfoList top =
        QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (top.size() != 1 || !top.first().isDir() || top.first().isSymLink())
        return std::nullopt;
    const QString app = top.first().absoluteFilePath();
    if (!QFileInfo(app + QStringLiteral("/Contents/Info.plist")).isFile())
        return std::nullopt;
    return app;
}

} // namespace

std::optional<UpdateError> UpdateInstaller::preflight(const AppcastItem& item, const QString& bundlePath) {
    using Kind = UpdateError::Kind;
    if (!hasDecodableKey(bundlePath))
        return UpdateError{Kind::NoPublicKey, {}};
    if (item.edSignature.trimmed().isEmpty())
        return UpdateError{Kind::NoSignature, {}};
    if (!UpdateVersion::isNewer(item.version, installedVersion(bundlePath)))
        return UpdateError{Kind::NotNewer, {}};
    if (!UpdateTransport::isAllowed(item.archiveUrl))
        return UpdateError{Kind::InsecureAddress, item.archiveUrl.toDisplayString()};
    return std::nullopt;
}

std::optional<UpdateError> UpdateInstaller::installArchive(const QString& archivePath,
                                                           const AppcastItem& item,
                                                           const QString& bundlePath) {
    using Kind = UpdateError::Kind;
    if (auto refused = preflight(item, bundlePath))
        return refused;
    if (item.length >= 0 && QFileInfo(archivePath).size() != item.length)
        return UpdateError{Kind::SizeMismatch, {}};

    const QString key = BundleInfo(bundlePath).infoString(publicKeyKey).value_or(QString());
    switch (EdSignature::verifyFile(key, item.edSignature, archivePath)) {
    case EdSignature::Result::Valid:
        break;
    case EdSignature::Result::NoPublicKey:
        return UpdateError{Kind::NoPublicKey, {}};
    case EdSignature::Result::NoSignature:
        return UpdateError{Kind::NoSignature, {}};
    case EdSignature::Result::Invalid:
        return UpdateError{Kind::BadSignature, {}};
    case EdSignature::Result::UnreadableArchive:
        return UpdateError{Kind::DownloadFailed, QStringLiteral("the downloaded file cannot be read")};
    }

    // Removed on every way out; after a swap it holds the old version.
    QTemporaryDir staging(workTemplate(bundlePath, QString()));
    if (!staging.isValid())
        return UpdateError{Kind::InstallFailed, staging.errorString()};
    if (auto failure = ArchiveExtraction::extractTarGz(archivePath, staging.path()))
        return UpdateError{Kind::UnpackFailed, *failure};
    const auto app = unpackedAppFolder(staging.path());
    if (!app)
        return UpdateError{Kind::UnpackFailed, QStringLiteral("the archive holds no app folder")};
    const QString unpackedVersion = BundleInfo(*app).infoString(versionKey).value_or(QString());
    if (!UpdateVersion::isNewer(unpackedVersion, installedVersion(bundlePath)))
        return UpdateError{Kind::NotNewer, {}};
    if (auto failure = FolderSwap::exchange(bundlePath, *app))
        return UpdateError{Kind::InstallFailed, *failure};
    return std::nullopt;
}

QCoro::Task<std::optional<UpdateError>> UpdateInstaller::install(QNetworkAccessManager* network,
                                                                 const AppcastItem& item,
                                                                 const QString& bundlePath,
                                                                 std::chrono::milliseconds transferTimeout) {
    using Kind = UpdateError::Kind;
    if (auto refused = preflight(item, bundlePath))
        co_return refused;

    QTemporaryFile archive(workTemplate(bundlePath, QStringLiteral(".tar.gz")));
    if (!archive.open())
        co_return UpdateError{Kind::DownloadFailed, archive.errorString()};
    archive.close();
    const QString archivePath = archive.fileName();
    const auto downloaded =
        co_await UpdateNetwork::download(network, item.archiveUrl, archivePath, item.length, transferTimeout);
    if (const auto* failure = std::get_if<UpdateNetwork::DownloadFailure>(&downloaded))
        co_return UpdateError{failure->oversize ? Kind::SizeMismatch : Kind::DownloadFailed,
                              failure->oversize ? QString() : failure->reason};

    // Verifying and unpacking can take seconds for a large app: done on a worker, awaited here.
    std::optional<UpdateError> result;
    std::unique_ptr<QThread> worker(
        QThread::create([&] { result = installArchive(archivePath, item, bundlePath); }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    co_return result;
}
