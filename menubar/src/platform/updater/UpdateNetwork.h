#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class TransferCancel;

namespace UpdateNetwork {

// How slow a transfer may be. It fails when nothing arrives for `stallTimeout`, and when fewer than
// `minimumBytes` arrive in any `window` from the request on, so that a sender that trickles a byte
// a second (or answers nothing at all) cannot hold an update for ever.
struct TransferPace {
    std::chrono::milliseconds stallTimeout{60000};
    std::chrono::milliseconds window{30000};
    qint64 minimumBytes = 32 * 1024; // about 1 KiB/s
};

// Redirects followed before a request gives up; each hop must meet the transport rule.
inline constexpr int maxRedirects = 10;
// What a reply may hold unread: the network is not read further until it has been taken, so that
// memory stays near the limits of what is kept, however fast the sender is.
inline constexpr qint64 readBufferBytes = 256 * 1024;

// A GET that must end in status 200 over an allowed transport, following up to maxRedirects
// redirects. A body past maxBytes, a refused redirect or a transfer slower than `pace` stop it.
// Gives the body, or the reason it failed.
// Arguments are taken by reference because GCC 12 mishandles temporaries in co_await expressions:
// callers pass named values that outlive the call.
QCoro::Task<std::variant<QByteArray, QString>> fetch(QNetworkAccessManager* network, const QUrl& url,
                                                     const qint64& maxBytes, TransferPace pace);

struct DownloadFailure {
    QString reason;
    bool oversize = false;  // the sender went past maxBytes
    bool cancelled = false; // the user cancelled it
};

// The same, written to a file as it arrives; more than `maxBytes` (when not negative) stops it, and
// so does `cancel` (when given) once cancelled. Gives the number of bytes written, or why it failed.
QCoro::Task<std::variant<qint64, DownloadFailure>> download(QNetworkAccessManager* network, const QUrl& url,
                                                            const QString& filePath, qint64 maxBytes,
                                                            TransferPace pace,
                                                            const TransferCancel* cancel = nullptr);

} // namespace UpdateNetwork
