/*
 * Polls the local server's update-status endpoint at a fixed interval and turns its reply into
 * actions on the updater. The constructor builds the updater with automatic checks and downloads
 * off and can start the poll loop. Each poll reads three things: the channel, which picks the feed
 * file; autoUpdateEnabled, which switches automatic checks on or off; and applyRequested, which
 * brings the app forward and starts a check, at most once per applyTriggerGap.
 * prepareForRelaunch() leaves an empty marker file in the data folder.
 */
#include "update/UpdateController.h"

#include "platform/Detached.h"
#include "platform/ReplyWait.h"
#include "platform/Workspace.h"
#include "platform/updater/TransportPolicy.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace {

// This is 65536 bytes. A reply larger than that is dropped without being parsed.
constexpr qint64 maxStatusBytes = 64 * 1024;

UpdaterEnvironment updaterEnvironment(const CompanionEnvironment& environment,
                                      const UpdateController::Parts& parts) {
    UpdaterEnvironment env;
    env.bundlePath = environment.bundle.bundlePath();
    env.defaults = environment.defaults;
    // Without a relaunch from parts, UpdaterEnvironment keeps its own default.
    if (parts.relaunch)
        env.relaunch = parts.relaunch;
    return env;
}

QCoro::Task<> pollLoop(QPointer<UpdateController> controller, LoopStop stop, Pause pause) {
    while (true) {
        // The loop pauses first, so the first poll comes one interval after polling starts. The
        // QPointer check ends the loop once the controller is deleted.
        co_await pause(UpdateController::updatePollInterval);
        if (stop.isStopped() || !controller)
            co_return;
        // Polls run one at a time, because the next pause begins only after this poll finishes.
        co_await controller->pollUpdateStatus();
    }
}

} // namespace

UpdateController::UpdateController(std::function<QUrl()> serverURLProvider, CompanionEnvironment environment,
                                   std::function<QString()> dataFolder, QObject* parent)
    : UpdateController(std::move(serverURLProvider), std::move(environment), std::move(dataFolder), Parts{},
                       parent) {}

UpdateController::UpdateController(std::function<QUrl()> serverURLProvider, CompanionEnvironment environment,
                                   std::function<QString()> dataFolder, Parts parts, QObject* parent)
    : QObject(parent), m_serverURLProvider(std::move(serverURLProvider)),
      m_environment(std::move(environment)), m_dataFolder(std::move(dataFolder)), m_parts(std::move(parts)),
      m_network(new QNetworkAccessManager(this)) {
    // The clock and the pause can come from parts; without them, the current UTC time and
    // m_pollStop's pause are used.
    if (!m_parts.now)
        m_parts.now = [] {
            return QDateTime::currentDateTimeUtc();
        };
    if (!m_parts.pause)
        m_parts.pause = m_pollStop.pause();
    m_updaterController = new StandardUpdaterController(updaterEnvironment(m_environment, m_parts), true,
                                                        this, m_parts.userDriver, this);
    // Only a status reply with autoUpdateEnabled true turns checking on. Nothing in this file
    // turns automatic downloads on.
    m_updaterController->updater()->setAutomaticallyChecksForUpdates(false);
    m_updaterController->updater()->setAutomaticallyDownloadsUpdates(false);
    if (m_parts.startPolling)
        startUpdatePolling();
}

UpdateController::~UpdateController() {
    m_pollStop.stop();
}

// The match is exact and case-sensitive. "beta" gives "appcast-beta-legacy-intel.xml", and any
// other channel, including an empty one, gives "appcast-legacy-intel.xml".
QString UpdateController::feedFileName(const QString& channel) {
    return (channel == u"beta" ? QStringLiteral("appcast-beta-legacy") : QStringLiteral("appcast-legacy")) +
           QStringLiteral("-intel.xml");
}

QString UpdateController::feedBase() {
    const QString override = qEnvironmentVariable(feedBaseVariable);
    // The override is used only when it is non-empty and a loopback URL. A missing slash is added,
    // so ".../feeds" becomes ".../feeds/".
    if (!override.isEmpty() && UpdateTransport::isLoopback(QUrl(override)))
        return override.endsWith(u'/') ? override : override + u'/';
    return makerFeedBase;
}

QString UpdateController::feedAddress() const {
    return feedBase() + feedFileName(m_channel);
}

QUrl UpdateController::updateStatusURL(QUrl serverURL) {
    // The status path is joined with exactly one slash added: an empty path becomes "/" plus
    // updateStatusPath, and "/api" becomes "/api/" plus updateStatusPath. Scheme, host, port and
    // query are kept.
    QString path = serverURL.path();
    if (!path.endsWith(u'/'))
        path += u'/';
    serverURL.setPath(path + updateStatusPath);
    return serverURL;
}

void UpdateController::startUpdatePolling() {
    runDetached(pollLoop(this, m_pollStop, m_parts.pause));
}

QCoro::Task<void> UpdateController::pollUpdateStatus() {
    QPointer<UpdateController> self(this);
    // The address is read again at every poll, so a changed server address applies to the next
    // request.
    QNetworkRequest request(updateStatusURL(m_serverURLProvider()));
    // The deleter defers the reply's deletion, so every co_return frees it once control is back in
    // the event loop.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        m_network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    // A transfer time-out would restart at every byte: the deadline holds for the whole request.
    QTimer::singleShot(m_parts.statusDeadline, reply.get(), &QNetworkReply::abort);
    // The server's answer takes a few hundred bytes; whatever else holds the port may send more.
    ReplyBodyLimit limit(reply.get(), maxStatusBytes);
    if (!co_await replyFinished(reply.get())) {
        reply.release(); // went with this controller's network access manager
        co_return;
    }
    // self is checked after the await. An oversized body is dropped even when its status is 200.
    if (!self || limit.exceeded())
        co_return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An aborted request, any network error or a status other than 200 leaves everything as it was
    // until the next poll.
    if (reply->error() != QNetworkReply::NoError || !status.isValid() || status.toInt() != 200)
        co_return;
    applyUpdateStatus(reply->readAll());
}

void UpdateController::applyUpdateStatus(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject root = document.isObject() ? document.object() : QJsonObject();
    // Both {"data": {...}} and a bare object are accepted. Non-object JSON counts as an empty
    // object, so the channel is kept, checks are switched off and nothing is applied.
    const QJsonObject payload = root.value(u"data").isObject() ? root.value(u"data").toObject() : root;

    if (const QJsonValue channel = payload.value(u"channel"); channel.isString())
        m_channel = channel.toString();

    const QJsonValue autoUpdate = payload.value(u"autoUpdateEnabled");
    // A missing or non-boolean value counts as false. The setter is called only when the value
    // differs.
    const bool wanted = autoUpdate.isBool() && autoUpdate.toBool();
    Updater* updater = m_updaterController->updater();
    if (updater->automaticallyChecksForUpdates() != wanted)
        updater->setAutomaticallyChecksForUpdates(wanted);

    const QJsonValue apply = payload.value(u"applyRequested");
    if (!apply.isBool() || !apply.toBool())
        return;
    const QDateTime now = m_parts.now();
    // The <= means a request at exactly the gap is also ignored, and so is one after a clock that
    // went backwards. For example, with a one-second gap, a request 1000 ms after the last trigger
    // is skipped.
    if (m_lastTriggeredAt && m_lastTriggeredAt->msecsTo(now) <= applyTriggerGap.count())
        return;
    m_lastTriggeredAt = now;
    // The trigger time is recorded first, then the request file is removed before the check
    // starts. A removal that fails is not reported.
    deleteApplyRequest();
    if (const auto& workspace = m_environment.workspace)
        workspace->activateApp();
    updater->checkForUpdates();
}

void UpdateController::deleteApplyRequest() {
    QFile::remove(QDir(m_dataFolder()).filePath(applyRequestPath));
}

void UpdateController::prepareForRelaunch() {
    const QDir dataDir(m_dataFolder());
    dataDir.mkpath(QStringLiteral("updates"));
    // The updates folder is created first. An existing marker is truncated to empty, and an open
    // that fails is ignored.
    QFile marker(dataDir.filePath(restartMarkerPath));
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        marker.close();
}
