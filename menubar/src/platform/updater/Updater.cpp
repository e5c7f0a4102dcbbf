#include "platform/updater/Updater.h"

#include "platform/BundleInfo.h"
#include "platform/Detached.h"
#include "platform/OffThread.h"
#include "platform/UserDefaults.h"
#include "platform/updater/Appcast.h"
#include "platform/updater/TransferCancel.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateLeftovers.h"
#include "platform/updater/UpdateInstaller.h"
#include "platform/updater/UpdateNetwork.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QTextDocument>

namespace {

QString installedVersion(const QString& bundlePath) {
    return BundleInfo(bundlePath).infoString(QStringLiteral("CFBundleVersion")).value_or(QString());
}

QString installedDisplayVersion(const QString& bundlePath) {
    const BundleInfo bundle(bundlePath);
    return bundle.infoString(QStringLiteral("CFBundleShortVersionString"))
        .value_or(bundle.infoString(QStringLiteral("CFBundleVersion")).value_or(QString()));
}

// Plain text shown as HTML keeps its line breaks.
QString notesAsHtml(const QString& notes) {
    return Qt::mightBeRichText(notes) ? notes : Qt::convertFromPlainText(notes);
}

} // namespace

Updater::Updater(UpdaterEnvironment environment, UpdaterDelegate* delegate,
                 std::shared_ptr<UpdaterUserDriver> driver, QObject* parent)
    : QObject(parent), m_env(std::move(environment)), m_delegate(delegate), m_driver(std::move(driver)),
      m_network(new QNetworkAccessManager(this)) {
    if (!m_env.relaunch) {
        m_env.relaunch = &UpdaterEnvironment::startProgram;
        if (!m_env.quit)
            m_env.quit = &UpdaterEnvironment::quitApplication;
    }
    m_schedule.setSingleShot(true);
    connect(&m_schedule, &QTimer::timeout, this, &Updater::runScheduledCheck);
}

Updater::~Updater() = default;

void Updater::startUpdater() {
    m_started = true;
    reschedule();
}

bool Updater::automaticallyChecksForUpdates() const {
    return m_env.defaults && m_env.defaults->value(automaticChecksKey).toBool();
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    if (m_env.defaults)
        m_env.defaults->setValue(automaticChecksKey, on);
    reschedule();
}

bool Updater::automaticallyDownloadsUpdates() const {
    return m_env.defaults && m_env.defaults->value(automaticDownloadsKey).toBool();
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) {
    if (m_env.defaults)
        m_env.defaults->setValue(automaticDownloadsKey, on);
}

std::optional<QDateTime> Updater::lastUpdateCheckDate() const {
    if (!m_env.defaults)
        return std::nullopt;
    const QDateTime when =
        QDateTime::fromString(m_env.defaults->value(lastCheckKey).toString(), Qt::ISODateWithMs);
    return when.isValid() ? std::optional(when) : std::nullopt;
}

std::optional<std::chrono::milliseconds> Updater::scheduledCheckDelay() const {
    if (!m_schedule.isActive())
        return std::nullopt;
    return std::chrono::milliseconds(m_schedule.remainingTime());
}

void Updater::reschedule() {
    if (!m_started || !automaticallyChecksForUpdates()) {
        m_schedule.stop();
        return;
    }
    // Never checked: now. Otherwise one interval after the last check, whoever started it.
    std::chrono::milliseconds delay{0};
    if (const auto last = lastUpdateCheckDate()) {
        const auto since = std::chrono::milliseconds(last->msecsTo(m_env.now()));
        delay = std::clamp(m_env.checkInterval - since, std::chrono::milliseconds{0}, m_env.checkInterval);
    }
    m_schedule.start(delay);
}

void Updater::runScheduledCheck() {
    runDetached([](QPointer<Updater> self) -> QCoro::Task<> {
        co_await self->runCheck(false);
        if (self)
            self->reschedule();
    }(this));
}

void Updater::checkForUpdates() {
    runDetached([](QPointer<Updater> self) -> QCoro::Task<> {
        co_await self->runCheck(true);
    }(this));
}

QCoro::Task<Updater::CheckResult> Updater::runCheck(bool userInitiated) {
    using Kind = UpdateError::Kind;
    if (m_busy)
        co_return CheckResult{Outcome::Busy, std::nullopt};
    m_busy = true;
    QPointer<Updater> self(this);
    const auto finish = [&](Outcome outcome, std::optional<UpdateError> error = std::nullopt) {
        if (self) {
            m_busy = false;
            if (error && userInitiated)
                m_driver->showError(error->sentence());
        }
        return CheckResult{outcome, std::move(error)};
    };

    if (userInitiated)
        m_driver->showCheckingForUpdates();
    // Every attempt counts as a check, so that a feed that keeps failing is not asked again at once.
    if (m_env.defaults)
        m_env.defaults->setValue(lastCheckKey, m_env.now().toString(Qt::ISODateWithMs));
    if (m_schedule.isActive())
        reschedule();

    const QUrl feed(m_delegate ? m_delegate->feedURLString() : QString());
    if (!UpdateTransport::isAllowed(feed))
        co_return finish(Outcome::Failed, UpdateError{Kind::InsecureAddress, feed.toDisplayString()});
    const qint64 maxFeedBytes = m_env.limits.maxFeedBytes;
    const UpdateNetwork::TransferPace pace = m_env.pace;
    const auto answer = co_await UpdateNetwork::fetch(m_network, feed, maxFeedBytes, pace);
    if (!self)
        co_return CheckResult{Outcome::Failed, std::nullopt};
    if (const auto* failure = std::get_if<QString>(&answer))
        co_return finish(Outcome::Failed, UpdateError{Kind::FeedUnavailable, *failure});
    const auto items = Appcast::parse(std::get<QByteArray>(answer));
    if (!items)
        co_return finish(Outcome::Failed, UpdateError{Kind::FeedUnreadable, {}});

    const auto update = Appcast::newestUpdate(*items, installedVersion(m_env.bundlePath));
    if (!update) {
        if (userInitiated)
            m_driver->showUpToDate(installedDisplayVersion(m_env.bundlePath));
        co_return finish(Outcome::UpToDate);
    }
    const QString skipped = m_env.defaults ? m_env.defaults->value(skippedVersionKey).toString() : QString();
    if (!userInitiated && update->version == skipped)
        co_return finish(Outcome::NotOffered);

    const QString bundlePath = m_env.bundlePath; // outlives this object should it go mid-check
    QString notes = update->releaseNotes;
    if (notes.isEmpty() && !update->releaseNotesLink.isEmpty()) {
        const QUrl link = update->releaseNotesLink;
        const auto fetched = co_await UpdateNetwork::fetch(m_network, link, maxFeedBytes, pace);
        if (!self)
            co_return CheckResult{Outcome::Failed, std::nullopt};
        if (const auto* text = std::get_if<QByteArray>(&fetched))
            notes = QString::fromUtf8(*text);
    }
    const QString notesHtml = notes.isEmpty() ? notes : notesAsHtml(notes);
    const QString installedDisplay = installedDisplayVersion(bundlePath);
    const std::shared_ptr<UpdaterUserDriver> driver = m_driver;
    const UpdateChoice choice = co_await driver->showUpdateFound(*update, notesHtml, installedDisplay);
    if (!self)
        co_return CheckResult{Outcome::Failed, std::nullopt};
    if (choice == UpdateChoice::SkipThisVersion) {
        if (m_env.defaults)
            m_env.defaults->setValue(skippedVersionKey, update->version);
        co_return finish(Outcome::Skipped);
    }
    if (choice == UpdateChoice::RemindLater)
        co_return finish(Outcome::RemindLater);

    // Cancelled from the note, which can outlive the install by a turn of the event loop.
    TransferCancel cancel;
    m_driver->showDownloading([guard = QPointer<TransferCancel>(&cancel)] {
        if (guard)
            guard->cancel();
    });
    const UpdateLimits limits = m_env.limits;
    const std::function<void()> downloaded = [driver] { driver->showInstalling(); };
    auto installed =
        co_await UpdateInstaller::install(m_network, *update, bundlePath, pace, limits, &cancel, downloaded);
    if (const auto* failure = std::get_if<UpdateError>(&installed)) {
        const UpdateError error = *failure;
        co_await clearLeftovers(bundlePath);
        if (!self)
            co_return CheckResult{Outcome::Failed, error};
        if (error.kind == Kind::Cancelled) {
            m_driver->dismiss();
            co_return finish(Outcome::Cancelled);
        }
        co_return failedInstall(error);
    }
    auto replaced = std::get<std::shared_ptr<ReplacedVersion>>(std::move(installed));
    if (!self) {
        // Nobody is left to start the new version: it simply is the one in place from now on.
        replaced->keep();
        co_return CheckResult{Outcome::Installed, std::nullopt};
    }
    m_driver->dismiss();
    if (m_delegate)
        m_delegate->updaterWillRelaunchApplication();
    if (!m_env.relaunch(m_env.bundlePath)) {
        // This process is the replaced version: with it back in the folder, it simply goes on.
        const auto stuck = replaced->restore();
        const UpdateError error{Kind::NewVersionDidNotStart,
                                stuck ? QStringLiteral("%1; it is at %2").arg(*stuck, replaced->path())
                                      : QString()};
        // The version that did not start can be a large folder: it is removed on a worker. The
        // job is a named value: GCC 12 mishandles temporaries with destructors in co_await.
        auto removal = [gone = std::move(replaced)]() mutable {
            gone.reset();
            return true;
        };
        co_await runOffThread(std::move(removal));
        // A previous version that could not be put back stays where the message says it is.
        if (!stuck)
            co_await clearLeftovers(bundlePath);
        if (!self)
            co_return CheckResult{Outcome::Failed, error};
        co_return failedInstall(error);
    }
    // The new copy is on its way and waits for this one to end: the replaced version, however
    // large, is left for its start to clear, and this copy ends at once.
    replaced->keep();
    replaced.reset();
    if (m_env.quit)
        m_env.quit();
    co_return finish(Outcome::Installed);
}

QCoro::Task<void> Updater::clearLeftovers(const QString& bundlePath) {
    auto clear = [path = bundlePath] {
        return UpdateLeftovers::clear(path);
    };
    co_await runOffThread(std::move(clear));
}

Updater::CheckResult Updater::failedInstall(UpdateError error) {
    // An install the user did not start still reports why it failed: they chose to install.
    m_driver->showError(error.sentence());
    m_busy = false;
    return CheckResult{Outcome::Failed, std::move(error)};
}
