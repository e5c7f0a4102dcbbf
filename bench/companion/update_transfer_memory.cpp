// The updater's memory while a sender goes on without end: the growth of the peak resident size
// for a chunked feed that never ends (refused at the 8 MiB feed limit) and for an archive without a
// length that never ends (refused at the download limit, 64 MiB here), each against a sender that
// stops right at the limit, measured alternately, each case in a fresh process. Goal: the endless
// sender within a few MiB of the sender that stops at the limit (ratio near 1).
#include "ThreadedHttpServer.h"
#include "platform/updater/UpdateNetwork.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

constexpr qint64 feedLimit = qint64(8) << 20;
constexpr qint64 downloadLimit = qint64(64) << 20;

// The peak resident size so far, in KiB.
qint64 peakKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const auto match = QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Serves `bytes` bytes, or without end when negative, chunked or closed-delimited.
void send(ThreadedHttpServer::Exchange& e, qint64 bytes, bool chunked) {
    const QByteArray block(64 * 1024, '<');
    const QByteArray chunk = "10000\r\n" + block + "\r\n";
    if (!e.head(200, chunked ? "Transfer-Encoding: chunked\r\n" : QByteArray()))
        return;
    for (qint64 sent = 0; bytes < 0 || sent < bytes; sent += block.size())
        if (!e.send(chunked ? chunk : block))
            return;
    if (chunked)
        e.send("0\r\n\r\n");
}

// One case in this process: prints the growth of the peak resident size in KiB.
int measure(const QString& which) {
    const bool feed = which.endsWith(QLatin1String("feed"));
    const bool endless = which.startsWith(QLatin1String("endless"));
    const qint64 limit = feed ? feedLimit : downloadLimit;
    ThreadedHttpServer server([&](ThreadedHttpServer::Exchange& e) { send(e, endless ? -1 : limit, feed); });
    QNetworkAccessManager network;
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("archive"));
    const QUrl url = server.url(QStringLiteral("/answer"));
    const UpdateNetwork::TransferPace pace;
    const qint64 before = peakKiB();
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        if (feed)
            co_await UpdateNetwork::fetch(&network, url, limit, pace);
        else
            co_await UpdateNetwork::download(&network, url, archive, limit, pace);
        done = true;
        QCoreApplication::quit();
    };
    auto task = run();
    if (!done)
        QCoreApplication::exec();
    std::printf("%lld\n", peakKiB() - before);
    return 0;
}

qint64 measureInChild(const QString& which) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), which});
    child.waitForFinished(-1);
    return child.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--measure")
        return measure(QString::fromLatin1(argv[2]));

    std::printf("peak resident growth in MiB, a sender stopping at the limit against one without end\n");
    for (const char* subject : {"feed", "download"}) {
        const qint64 limit = QByteArray(subject) == "feed" ? feedLimit : downloadLimit;
        qint64 capped = 0;
        qint64 endless = 0;
        constexpr int rounds = 3;
        for (int round = 0; round < rounds; ++round) {
            capped += measureInChild(QStringLiteral("capped-") + QLatin1String(subject));
            endless += measureInChild(QStringLiteral("endless-") + QLatin1String(subject));
        }
        const double cappedMiB = double(capped) / rounds / 1024.0;
        const double endlessMiB = double(endless) / rounds / 1024.0;
        std::printf("%-8s limit %4lld MiB: at the limit %7.1f, without end %7.1f, ratio %.2f\n", subject,
                    limit >> 20, cappedMiB, endlessMiB, cappedMiB > 0 ? endlessMiB / cappedMiB : 0.0);
    }
    return 0;
}
