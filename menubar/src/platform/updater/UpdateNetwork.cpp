#include "platform/updater/UpdateNetwork.h"

#include "platform/ReplyWait.h"
#include "platform/updater/TransportPolicy.h"
#include "platform/updater/UpdateLimits.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using Reply = std::unique_ptr<QNetworkReply, ReplyDeleter>;

Reply get(QNetworkAccessManager* network, const QUrl& url, std::chrono::milliseconds transferTimeout) {
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(transferTimeout.count()));
    // Every hop of a redirect must meet the same transport rule as the first address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    Reply reply(network->get(request));
    QNetworkReply* raw = reply.get();
    QObject::connect(raw, &QNetworkReply::redirected, raw, [raw](const QUrl& next) {
        if (UpdateTransport::isAllowed(next))
            emit raw->redirectAllowed();
        else
            raw->abort();
    });
    return reply;
}

std::optional<QString> failureOf(QNetworkReply* reply) {
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("the server did not answer in time or the address was refused");
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        return QStringLiteral("the server answered with status %1").arg(status.toInt());
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString();
    if (!status.isValid())
        return QStringLiteral("the answer was not HTTP");
    return std::nullopt;
}

} // namespace

QCoro::Task<std::variant<QByteArray, QString>>
UpdateNetwork::fetch(QNetworkAccessManager* network, const QUrl& url, const qint64& maxBytes,
                     std::chrono::milliseconds transferTimeout) {
    if (!UpdateTransport::isAllowed(url))
        co_return QStringLiteral("the address %1 is not allowed").arg(url.toDisplayString());
    Reply reply = get(network, url, transferTimeout);
    QNetworkReply* raw = reply.get();
    ReplyBodyLimit limit(raw, maxBytes);
    if (!co_await replyFinished(raw)) {
        reply.release(); // went with the network access manager
        co_return QStringLiteral("the request was cancelled");
    }
    if (limit.exceeded())
        co_return QStringLiteral("the answer is longer than %1").arg(sizeText(maxBytes));
    if (auto failure = failureOf(raw))
        co_return *failure;
    co_return raw->readAll();
}

QCoro::Task<std::variant<qint64, UpdateNetwork::DownloadFailure>>
UpdateNetwork::download(QNetworkAccessManager* network, const QUrl& url, const QString& filePath,
                        qint64 maxBytes, std::chrono::milliseconds transferTimeout) {
    if (!UpdateTransport::isAllowed(url))
        co_return DownloadFailure{QStringLiteral("the address %1 is not allowed").arg(url.toDisplayString())};
    const QString path = filePath; // a copy, used after the caller may have moved on
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        co_return DownloadFailure{QStringLiteral("%1 cannot be written").arg(path)};

    Reply reply = get(network, url, transferTimeout);
    QNetworkReply* raw = reply.get();
    qint64 written = 0;
    std::optional<DownloadFailure> stopped;
    // The archive goes to disk as it arrives; a sender that goes on past the announced size is cut off.
    auto drain = [&] {
        if (stopped || !raw->isOpen())
            return;
        const QByteArray chunk = raw->readAll();
        if (chunk.isEmpty())
            return;
        if (maxBytes >= 0 && written + chunk.size() > maxBytes) {
            stopped = DownloadFailure{QStringLiteral("the server sent more than the announced size"), true};
        } else if (file.write(chunk) != chunk.size()) {
            stopped = DownloadFailure{QStringLiteral("%1 cannot be written").arg(path)};
        } else {
            written += chunk.size();
            return;
        }
        raw->abort();
    };
    QObject::connect(raw, &QNetworkReply::readyRead, raw, drain);
    if (!co_await replyFinished(raw)) {
        reply.release(); // went with the network access manager
        co_return DownloadFailure{QStringLiteral("the download was cancelled")};
    }
    drain();
    QObject::disconnect(raw, &QNetworkReply::readyRead, raw, nullptr);
    if (stopped)
        co_return *stopped;
    if (auto failure = failureOf(raw))
        co_return DownloadFailure{*failure};
    if (!file.flush())
        co_return DownloadFailure{QStringLiteral("%1 cannot be written").arg(path)};
    co_return written;
}
