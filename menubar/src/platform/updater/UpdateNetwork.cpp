#include "platform/updater/UpdateNetwork.h"

#include "platform/ReplyWait.h"
#include "platform/updater/TransferCancel.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateLimits.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

using UpdateNetwork::DownloadFailure;
using UpdateNetwork::TransferPace;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
using Reply = std::unique_ptr<QNetworkReply, DeleteLater>;

// Takes each piece of a 200 answer's body as it arrives; a failure stops the transfer.
using BodySink = std::function<std::optional<DownloadFailure>(const QByteArray& piece)>;

// One request without following redirects: its status and where a redirect points, or why it failed.
struct Hop {
    std::optional<DownloadFailure> failure;
    int status = 0;
    QUrl location;
};

Hop failedHop(DownloadFailure failure) {
    Hop hop;
    hop.failure = std::move(failure);
    return hop;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString seconds(std::chrono::milliseconds duration) {
    return QString::number(double(duration.count()) / 1000.0, 'g', 3);
}

QString failureOf(QNetworkReply* reply, const TransferPace& pace) {
    if (reply->error() == QNetworkReply::OperationCanceledError) // the stall time-out, as nobody else aborts
        return QStringLiteral("the server sent nothing for %1 s").arg(seconds(pace.stallTimeout));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        return QStringLiteral("the server answered with status %1").arg(status.toInt());
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString();
    return QStringLiteral("the answer was not HTTP");
}

// Arguments by reference, as for the public functions: named values of the caller that outlive the call.
QCoro::Task<Hop> getOnce(QNetworkAccessManager* network, const QUrl& url, TransferPace pace,
                         const BodySink& sink, const TransferCancel* cancel) {
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(pace.stallTimeout.count()));
    // Redirects are followed here, one hop at a time, so that each meets the transport rule.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    Reply reply(network->get(request));
    QNetworkReply* raw = reply.get();
    raw->setReadBufferSize(UpdateNetwork::readBufferBytes);

    std::optional<DownloadFailure> stopped;
    qint64 received = 0;
    // Aborting finishes the reply at once, which resumes the wait below and can end this frame:
    // whoever calls this touches nothing of the frame afterwards.
    const auto stop = [&](DownloadFailure why) {
        if (stopped)
            return;
        stopped = std::move(why);
        raw->abort();
    };
    const auto drain = [&] {
        if (stopped || !raw->isOpen())
            return;
        const QByteArray piece = raw->readAll();
        received += piece.size();
        // A redirect's or an error's own body is read only to be dropped.
        if (piece.isEmpty() || raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        if (auto failure = sink(piece))
            stop(std::move(*failure));
    };
    // Its verdict can end this frame from inside its own signal: it goes later, as the reply does.
    std::unique_ptr<QTimer, DeleteLater> pacing(new QTimer);
    qint64 receivedAtLastLook = 0;
    pacing->setInterval(pace.window);
    QList<QMetaObject::Connection> connections{
        QObject::connect(raw, &QNetworkReply::readyRead, raw, drain),
        QObject::connect(pacing.get(), &QTimer::timeout, raw, [&] {
            if (received - receivedAtLastLook >= pace.minimumBytes) {
                receivedAtLastLook = received;
                return;
            }
            // The last thing done here: stopping ends the wait, and with it this frame.
            stop({QStringLiteral("the server sent less than %1 in %2 s")
                      .arg(sizeText(pace.minimumBytes), seconds(pace.window))});
        })};
    // The reply may outlive this frame by a turn of the event loop: nothing of the frame is left
    // connected to it.
    const auto disconnect = qScopeGuard([&] {
        for (const auto& connection : connections)
            QObject::disconnect(connection);
    });
    const auto cancelled = [&] {
        stop({QStringLiteral("the download was cancelled"), false, true});
    };
    if (cancel) {
        connections.append(QObject::connect(cancel, &TransferCancel::cancelled, raw, cancelled));
        if (cancel->isCancelled())
            cancelled();
    }
    pacing->start();

    if (!co_await replyFinished(raw)) {
        reply.release(); // went with the network access manager
        co_return failedHop(DownloadFailure{QStringLiteral("the request was cancelled")});
    }
    drain();
    if (stopped)
        co_return failedHop(*stopped);
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirect(status))
        co_return Hop{std::nullopt, status,
                      QUrl(QString::fromUtf8(raw->rawHeader("Location").trimmed()), QUrl::StrictMode)};
    if (status != 200 || raw->error() != QNetworkReply::NoError)
        co_return failedHop(DownloadFailure{failureOf(raw, pace)});
    co_return Hop{std::nullopt, status, {}};
}

// The request and the redirects it leads to; the sink sees the final answer's body only.
QCoro::Task<std::optional<DownloadFailure>> follow(QNetworkAccessManager* network, const QUrl& first,
                                                   TransferPace pace, const BodySink& sink,
                                                   const TransferCancel* cancel) {
    QUrl url = first;
    if (!UpdateTransport::isAllowed(url))
        co_return DownloadFailure{QStringLiteral("the address %1 is not allowed").arg(url.toDisplayString())};
    for (int redirects = 0;; ++redirects) {
        const Hop hop = co_await getOnce(network, url, pace, sink, cancel);
        if (hop.failure)
            co_return hop.failure;
        if (!isRedirect(hop.status))
            co_return std::nullopt;
        if (redirects == UpdateNetwork::maxRedirects)
            co_return DownloadFailure{
                QStringLiteral("the server redirected more than %1 times").arg(UpdateNetwork::maxRedirects)};
        if (!hop.location.isValid() || hop.location.isEmpty())
            co_return DownloadFailure{QStringLiteral("the server redirected without saying where to")};
        const QUrl next = url.resolved(hop.location);
        if (!UpdateTransport::isAllowed(next))
            co_return DownloadFailure{
                QStringLiteral("the redirect to %1 was refused: updates are fetched over HTTPS only")
                    .arg(next.toDisplayString())};
        url = next;
    }
}

} // namespace

QCoro::Task<std::variant<QByteArray, QString>>
UpdateNetwork::fetch(QNetworkAccessManager* network, const QUrl& url, const qint64& maxBytes,
                     TransferPace pace) {
    const qint64 limit = maxBytes; // a copy, used after the caller may have moved on
    QByteArray body;
    const BodySink keep = [&body, limit](const QByteArray& piece) -> std::optional<DownloadFailure> {
        if (piece.size() > limit - body.size())
            return DownloadFailure{QStringLiteral("the answer is longer than %1").arg(sizeText(limit)), true};
        body.append(piece);
        return std::nullopt;
    };
    if (auto failure = co_await follow(network, url, pace, keep, nullptr))
        co_return failure->reason;
    co_return body;
}

QCoro::Task<std::variant<qint64, UpdateNetwork::DownloadFailure>>
UpdateNetwork::download(QNetworkAccessManager* network, const QUrl& url, const QString& filePath,
                        qint64 maxBytes, TransferPace pace, const TransferCancel* cancel) {
    const QString path = filePath; // a copy, used after the caller may have moved on
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        co_return DownloadFailure{QStringLiteral("%1 cannot be written").arg(path)};
    qint64 written = 0;
    // The archive goes to disk as it arrives; a sender that goes on past the announced size is cut off.
    const BodySink write = [&](const QByteArray& piece) -> std::optional<DownloadFailure> {
        if (maxBytes >= 0 && piece.size() > maxBytes - written)
            return DownloadFailure{QStringLiteral("the server sent more than the announced size"), true};
        if (file.write(piece) != piece.size())
            return DownloadFailure{QStringLiteral("%1 cannot be written").arg(path)};
        written += piece.size();
        return std::nullopt;
    };
    if (auto failure = co_await follow(network, url, pace, write, cancel))
        co_return *failure;
    if (!file.flush())
        co_return DownloadFailure{QStringLiteral("%1 cannot be written").arg(path)};
    co_return written;
}
