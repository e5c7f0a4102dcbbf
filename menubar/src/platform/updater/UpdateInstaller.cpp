/*
 * Checks and installs a release. preflight rules out what the feed and the installed app decide
 * alone. install downloads the archive beside the app folder within the size limits, then runs
 * installArchive on a worker thread. installArchive checks the size, the signature, the unpacked
 * app and its program before exchanging the folders. ReplacedVersion carries the work folder that
 * holds the old app after the swap, so the caller can put it back with restore or leave it with
 * keep.
 */
#include "platform/updater/UpdateInstaller.h"

#include "platform/BundleInfo.h"
#include "platform/updater/ArchiveExtraction.h"
#include "platform/updater/EdSignature.h"
#include "platform/updater/FolderSwap.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateNetwork.h"
#include "platform/updater/WorkFolder.h"
#include "platform/updater/VersionComparison.h"

#include <QCoroThread>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString publicKeyKey = QStringLiteral("SUPublicEDKey");
const QString versionKey = QStringLiteral("CFBundleVersion");

// A missing CFBundleVersion gives an empty string, which is passed to UpdateVersion::isNewer as it
// is.
QString installedVersion(const QString& bundlePath) {
    return BundleInfo(bundlePath).infoString(versionKey).value_or(QString());
}

bool hasDecodableKey(const QString& bundlePath) {
    const QString key = BundleInfo(bundlePath).infoString(publicKeyKey).value_or(QString());
    const auto decoded =
        QByteArray::fromBase64Encoding(key.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A key counts only when, after trimming, it is valid base64 of exactly 32 bytes. Any decoding
    // error or other length is NoPublicKey.
    return decoded && decoded.decoded.size() == 32;
}

// A work folder beside the app folder, so that the final rename stays on one file system.
QString workTemplate(const QString& bundlePath, const QString& suffix) {
    const QFileInfo info(bundlePath);
    // For /Apps/Foo.app with suffix .tar.gz, this gives /Apps/.Foo.app-update-XXXXXX.tar.gz. This
    // is the hidden name pattern that UpdateLeftovers matches.
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral("-update-XXXXXX") +
           suffix;
}

// The one app folder at the top of the unpacked archive.
std::optional<QString> unpackedAppFolder(const QString& root) {
    const QFileInfoList top =
        QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Exactly one top entry is allowed, hidden ones counted, and it must be a real folder, not a
    // link to one. Two entries, or a single file, are refused.
    if (top.size() != 1 || !top.first().isDir() || top.first().isSymLink())
        return std::nullopt;
    const QString app = top.first().absoluteFilePath();
    // The folder counts as an app only when it has a Contents/Info.plist file.
    if (!QFileInfo(app + QStringLiteral("/Contents/Info.plist")).isFile())
        return std::nullopt;
    return app;
}

// Why the unpacked app's program could not be started by a relaunch; nothing when it could.
std::optional<QString> programProblem(const QString& app) {
    const QString name = BundleInfo(app).infoString(QStringLiteral("CFBundleExecutable")).value_or(QString());
    // A name with a slash, or . or .., would lead outside Contents/MacOS, so it is refused like a
    // missing name.
    if (name.isEmpty() || name.contains(u'/') || name == u"." || name == u"..")
        return QStringLiteral("its Info.plist names no program");
    const QString relative = QStringLiteral("Contents/MacOS/") + name;
    const QByteArray path = QFile::encodeName(app + u'/' + relative);
    struct stat status {};
    // lstat is used, so a link in the program's place is reported as not a file rather than
    // followed.
    if (::lstat(path.constData(), &status) != 0)
        return QStringLiteral("%1 is missing").arg(relative);
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("%1 is not a file").arg(relative);
    // access tests execute permission for this process's real user.
    if (::access(path.constData(), X_OK) != 0)
        return QStringLiteral("%1 is not executable").arg(relative);
    return std::nullopt;
}

} // namespace

ReplacedVersion::ReplacedVersion(std::unique_ptr<WorkFolder> workFolder, QString bundlePath, QString path)
    : m_workFolder(std::move(workFolder)), m_bundlePath(std::move(bundlePath)), m_path(std::move(path)) {}

ReplacedVersion::~ReplacedVersion() = default;

// Exchanging again sends the old version back to the bundle path and the new one to m_path. On
// failure, the work folder is kept so that the old version is not removed with it.
std::optional<QString> ReplacedVersion::restore() {
    auto failure = FolderSwap::exchange(m_bundlePath, m_path);
    if (failure)
        m_workFolder->keep();
    return failure;
}

void ReplacedVersion::keep() {
    m_workFolder->keep();
}

// Checks run in a fixed order, and the first failing rule names the error: key, signature present,
// version newer, then address. Only the address failure carries a detail.
std::optional<UpdateError> UpdateInstaller::preflight(const AppcastItem& item, const QString& bundlePath) {
    using Kind = UpdateError::Kind;
    if (!hasDecodableKey(bundlePath))
        return UpdateError{Kind::NoPublicKey, {}};
    if (item.edSignature.trimmed().isEmpty())
        return UpdateError{Kind::NoSignature, {}};
    // This compares the feed's version. installArchive checks the unpacked app's own version again
    // later.
    if (!UpdateVersion::isNewer(item.version, installedVersion(bundlePath)))
        return UpdateError{Kind::NotNewer, {}};
    if (!UpdateTransport::isAllowed(item.archiveUrl))
        return UpdateError{Kind::InsecureAddress, item.archiveUrl.toDisplayString()};
    return std::nullopt;
}

std::optional<UpdateError> UpdateInstaller::installArchive(const QString& archivePath,
                                                           const AppcastItem& item, const QString& bundlePath,
                                                           const UpdateLimits& limits,
                                                           std::shared_ptr<ReplacedVersion>* replaced) {
    using Kind = UpdateError::Kind;
    // installArchive is also public, so it does not rely on a caller having run preflight.
    if (auto refused = preflight(item, bundlePath))
        return refused;
    // A negative length means the feed gives none, and the check is skipped. For example, a length
    // of 1000 with a 999-byte file is a SizeMismatch.
    if (item.length >= 0 && QFileInfo(archivePath).size() != item.length)
        return UpdateError{Kind::SizeMismatch, {}};

    // The raw Info string is handed over; verifyFile maps its own decoding problems to
    // NoPublicKey.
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
        // An unreadable archive is reported as a download failure, since the file is what the
        // download produced.
        return UpdateError{Kind::DownloadFailed, QStringLiteral("the downloaded file cannot be read")};
    }

    // Removed with its contents on every way out; after a swap it holds the old version.
    auto staging = std::make_unique<WorkFolder>(workTemplate(bundlePath, QString()));
    // The work folder's own error text becomes the detail.
    if (!staging->isValid())
        return UpdateError{Kind::InstallFailed, staging->errorString()};
    // overLimit separates a limit breach (TooLarge) from a broken archive (UnpackFailed).
    if (auto failure = ArchiveExtraction::extractTarGz(archivePath, staging->path(), limits))
        return UpdateError{failure->overLimit ? Kind::TooLarge : Kind::UnpackFailed, failure->reason};
    const auto app = unpackedAppFolder(staging->path());
    if (!app)
        return UpdateError{Kind::UnpackFailed, QStringLiteral("the archive holds no app folder")};
    // Links are relative to the app folder itself, which moves: its old neighbours are not the new ones.
    if (const auto link = ArchiveExtraction::linkLeaving(*app))
        return UpdateError{Kind::UnpackFailed,
                           QStringLiteral("the link %1 points outside the app").arg(*link)};
    // Checked on the unpacked app's own Info, so an archive older than the feed claims is still
    // refused.
    const QString unpackedVersion = BundleInfo(*app).infoString(versionKey).value_or(QString());
    if (!UpdateVersion::isNewer(unpackedVersion, installedVersion(bundlePath)))
        return UpdateError{Kind::NotNewer, {}};
    if (auto problem = programProblem(*app))
        return UpdateError{Kind::NoProgram, *problem};
    // Only this step changes the installed folder. After it, the old app sits at *app inside
    // staging.
    if (auto failure = FolderSwap::exchange(bundlePath, *app))
        return UpdateError{Kind::InstallFailed, *failure};
    // Without `replaced`, staging goes out of scope on return and takes the old version with it.
    if (replaced)
        *replaced = std::make_shared<ReplacedVersion>(std::move(staging), bundlePath, *app);
    return std::nullopt;
}

QCoro::Task<std::variant<std::shared_ptr<ReplacedVersion>, UpdateError>>
UpdateInstaller::install(QNetworkAccessManager* network, const AppcastItem& item, const QString& bundlePath,
                         const UpdateNetwork::TransferPace& pace, const UpdateLimits& limits,
                         const TransferCancel* cancel, const std::function<void()>& downloaded) {
    using Kind = UpdateError::Kind;
    // Refusals decided by the feed and the installed app come before anything is fetched.
    if (auto refused = preflight(item, bundlePath))
        co_return *refused;

    // A length of -1 never passes the limit, so an unannounced size gets through here and is
    // bounded during the download instead.
    if (item.length > limits.maxArchiveBytes())
        co_return UpdateError{Kind::TooLarge,
                              QStringLiteral("the feed gives its size as %1, more than an update "
                                             "may take (%2)")
                                  .arg(sizeText(item.length), sizeText(limits.maxArchiveBytes()))};

    // Named with the work pattern beside the app folder, so an archive left by a killed run is one
    // UpdateLeftovers clears. QTemporaryFile removes it when the task ends.
    QTemporaryFile archive(workTemplate(bundlePath, QStringLiteral(".tar.gz")));
    if (!archive.open())
        co_return UpdateError{Kind::DownloadFailed, archive.errorString()};
    // Closed so that the download can write to it by name; the QTemporaryFile object still removes
    // it at the end.
    archive.close();
    const QString archivePath = archive.fileName();
    const bool announced = item.length >= 0;
    // For example, a feed length of 5000 caps the download at 5000 bytes. Without a length, the
    // cap is the smaller of the download limit and the archive limit.
    const qint64 maxBytes =
        announced ? item.length : std::min(limits.maxDownloadBytes, limits.maxArchiveBytes());
    const auto fetched =
        co_await UpdateNetwork::download(network, item.archiveUrl, archivePath, maxBytes, pace, cancel);
    if (const auto* failure = std::get_if<UpdateNetwork::DownloadFailure>(&fetched)) {
        if (failure->cancelled)
            co_return UpdateError{Kind::Cancelled, {}};
        if (!failure->oversize)
            co_return UpdateError{Kind::DownloadFailed, failure->reason};
        // Going past an announced length means the size did not match. Going past the general cap
        // means the archive is too large.
        if (announced)
            co_return UpdateError{Kind::SizeMismatch, {}};
        co_return UpdateError{
            Kind::TooLarge,
            QStringLiteral("the feed gives no size and the download goes past %1").arg(sizeText(maxBytes))};
    }

    if (downloaded)
        downloaded();
    // Verifying and unpacking can take seconds for a large app: done on a worker, awaited here.
    std::optional<UpdateError> failure;
    std::shared_ptr<ReplacedVersion> replaced;
    // The lambda captures by reference. failure, replaced and archivePath live in the coroutine
    // frame, which waits below until the worker finishes.
    std::unique_ptr<QThread> worker(
        QThread::create([&] { failure = installArchive(archivePath, item, bundlePath, limits, &replaced); }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    // installArchive sets *replaced only on success, so replaced is non-null when no failure is
    // returned.
    if (failure)
        co_return *failure;
    co_return replaced;
}
