// How long the companion's start takes to report the server running, beside how long the server
// itself takes to give its first answer, measured in the same runs. The difference is what the
// companion adds (its wait steps are 250 ms, so it cannot be much below that).
#include "EndToEndSandbox.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace {

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    qputenv("ASTRELO_TEST_APP_DIR", ASTRELO_BENCH_APP_DIR);
    qputenv("ASTRELO_TEST_LAUNCHCTL", ASTRELO_BENCH_LAUNCHCTL);
    qputenv("ASTRELO_TEST_SERVER", ASTRELO_BENCH_SERVER);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;

    EndToEndSandbox s;
    if (const QString why = s.unavailable(); !why.isEmpty()) {
        std::printf("bench_service_start: not run: %s\n", qPrintable(why));
        return 0;
    }
    if (!s.startCompanion() || !EndToEndSandbox::answers(8080)) {
        std::printf("bench_service_start: the first install did not come up\n");
        return 1;
    }
    ServiceController& c = *s.controller;

    QList<double> toRunning, toAnswer, toReturn;
    for (int round = 0; round < rounds; ++round) {
        QCoro::waitFor(c.stopService());
        if (!EndToEndSandbox::fallsSilent(8080))
            return 1;

        QElapsedTimer clock;
        double running = -1, answered = -1;
        QMetaObject::Connection watch = QObject::connect(&c, &ServiceController::isRunningChanged, [&] {
            if (running < 0 && c.isRunning())
                running = clock.nsecsElapsed() / 1e6;
        });
        // The server's first answer, asked for every 5 ms alongside the start.
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QNetworkReply* reply = network.get(
                QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:8080/api/v1/meta/update"))));
            QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
                if (answered < 0 && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                    answered = clock.nsecsElapsed() / 1e6;
                reply->deleteLater();
            });
        });
        clock.start();
        poll.start(5);
        QCoro::waitFor(c.startService());
        const double returned = clock.nsecsElapsed() / 1e6;
        (void)QTest::qWaitFor([&] { return answered >= 0; }, 20000);
        poll.stop();
        QObject::disconnect(watch);
        if (running < 0 || answered < 0) {
            std::printf("round %d: the server did not come up\n", round + 1);
            return 1;
        }
        std::printf("round %d: isRunning %.1f ms, first answer %.1f ms, startService returned %.1f ms\n",
                    round + 1, running, answered, returned);
        toRunning.append(running);
        toAnswer.append(answered);
        toReturn.append(returned);
    }
    const double r = median(toRunning), a = median(toAnswer), t = median(toReturn);
    std::printf("median over %d rounds:\n", rounds);
    std::printf("  startService -> isRunning true     %8.1f ms\n", r);
    std::printf("  startService -> server first answer %7.1f ms (baseline)\n", a);
    std::printf("  startService returned               %7.1f ms\n", t);
    std::printf("  companion overhead (isRunning - first answer) %.1f ms, ratio %.2f\n", r - a,
                a > 0 ? r / a : 0);
    return 0;
}
