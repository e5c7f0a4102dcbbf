#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <variant>

class QNetworkAccessManager;

namespace UpdateNetwork {

// A GET that must end in status 200 over an allowed transport, redirects included. The transfer
// time-out aborts a stalled request; a body past maxBytes aborts it too. Gives the body, or the
// reason it failed.
// Arguments are taken by reference because GCC 12 mishandles temporaries in co_await expressions:
// callers pass named values that outlive the call.
QCoro::Task<std::variant<QByteArray, QString>> fetch(QNetworkAccessManager* network, const QUrl& url,
                                                     const qint64& maxBytes,
                                                     std::chrono::milliseconds transferTimeout);

struct DownloadFailure {
    QString reason;
    bool oversize = false; // the sender went past maxBytes
};

// The same, written to a file as it arrives; more than `maxBytes` (when not negative) aborts.
// Gives the number of bytes written, or why it failed.
QCoro::Task<std::variant<qint64, DownloadFailure>> download(QNetworkAccessManager* network, const QUrl& url,
                                                            const QString& filePath, qint64 maxBytes,
                                                            std::chrono::milliseconds transferTimeout);

} // namespace UpdateNetwork
