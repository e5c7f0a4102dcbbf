// How long the companion's start takes to report the server running, beside how long the server
// takes from its own exec to its first answer, measured in the same runs. The difference is what
// launchd and the companion add (its wait steps are 250 ms, so it cannot be much below that).
#include "EndToEndSandbox.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace {

// The values are sorted and the element at size/2 is taken, so for an even count this is the upper
// middle value and not an average. For example, 10, 12, 14, 20 gives index 2, which is 14. An
// empty list gives 0.
double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// Asks the server on a port for its update status every 5 ms; the time of the first 200 answer.
class FirstAnswer {
public:
    // The clock is read by reference in each reply, so it must outlive this object. Polling only
    // fires while an event loop runs, which happens inside wait(), so the caller can start the
    // clock after construction.
    FirstAnswer(qint64 port, const QElapsedTimer& clock) {
        m_network.setProxy(QNetworkProxy::NoProxy);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/meta/update").arg(port));
        // Each tick sends a new request without waiting for the last one, so several can be in
        // flight while the server is still starting.
        QObject::connect(&m_poll, &QTimer::timeout, [this, url, &clock] {
            QNetworkReply* reply = m_network.get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, [this, reply, &clock] {
                // A refused connection has no status code and reads as 0. The at < 0 test keeps
                // only the earliest 200.
                if (at < 0 && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                    at = clock.nsecsElapsed() / 1e6;
                reply->deleteLater();
            });
        });
        m_poll.start(5);
    }
    // qWaitFor spins the event loop, which is what drives the timer and the replies. It gives up
    // after 20 s, and polling stops either way.
    bool wait() {
        const bool answered = QTest::qWaitFor([this] { return at >= 0; }, 20000);
        m_poll.stop();
        return answered;
    }
    // Milliseconds since the clock started, or -1 until a 200 has arrived.
    double at = -1;

private:
    QNetworkAccessManager m_network;
    QTimer m_poll;
};

// The server started directly, with the agent's environment on a port of its own: the time from
// its exec to its first answer. Negative when it did not answer.
double serverOnItsOwn(const EndToEndSandbox& s, const QString& program) {
    // The direct run uses a port of its own and its own data folder under the sandbox, so it does
    // not clash with the companion's server on s.port.
    const qint64 port = EndToEndSandbox::freePort();
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PORT"), QString::number(port));
    environment.insert(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    environment.insert(QStringLiteral("DATA_DIR"), s.env.dir.path() + QStringLiteral("/direct-data"));
    QDir().mkpath(s.env.dir.path() + QStringLiteral("/direct-data"));
    server.setProcessEnvironment(environment);
    server.setWorkingDirectory(s.env.dir.path() + QStringLiteral("/direct-data"));
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    FirstAnswer first(port, clock);
    // The clock starts just before the process starts, so the time counts from the exec request to
    // the first 200.
    clock.start();
    server.start(program, {});
    const double answered = first.wait() ? first.at : -1;
    // Ask the server to end, and kill it only if it has not finished within 5 s.
    server.terminate();
    if (!server.waitForFinished(5000))
        server.kill();
    return answered;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    qputenv("ASTRELO_TEST_APP_DIR", ASTRELO_BENCH_APP_DIR);
    qputenv("ASTRELO_TEST_LAUNCHCTL", ASTRELO_BENCH_LAUNCHCTL);
    qputenv("ASTRELO_TEST_SERVER", ASTRELO_BENCH_SERVER);
    // The first argument gives the number of rounds, at least 1, so 0 or a non-number gives 1.
    // Without an argument there are 7 rounds.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;

    EndToEndSandbox s;
    // When the sandbox reports a reason it cannot run, the bench exits with 0, so a missing
    // prerequisite does not count as a failure.
    if (const QString why = s.unavailable(); !why.isEmpty()) {
        std::printf("bench_service_start: not run: %s\n", qPrintable(why));
        return 0;
    }
    if (!s.startCompanion() || !EndToEndSandbox::answers(s.port)) {
        std::printf("bench_service_start: the first install did not come up\n");
        return 1;
    }
    ServiceController& c = *s.controller;
    const QString program = s.appDir + QStringLiteral("/Contents/Helpers/astrelo");

    QList<double> toRunning, toAnswer, toReturn, execToAnswer;
    for (int round = 0; round < rounds; ++round) {
        // The baseline is measured in every round, next to the service start, so both times come
        // from the same conditions.
        const double own = serverOnItsOwn(s, program);
        if (own < 0) {
            std::printf("round %d: the server started on its own did not answer\n", round + 1);
            return 1;
        }

        // The service is stopped and the port is waited on until it falls silent. Without this,
        // the old server could answer and count as the new start's first answer.
        QCoro::waitFor(c.stopService());
        if (!EndToEndSandbox::fallsSilent(s.port))
            return 1;

        QElapsedTimer clock;
        double running = -1;
        // Only the first change to running is recorded, and later flips are ignored. The lambda
        // captures clock and running by reference, and both are declared before it.
        QMetaObject::Connection watch = QObject::connect(&c, &ServiceController::isRunningChanged, [&] {
            if (running < 0 && c.isRunning())
                running = clock.nsecsElapsed() / 1e6;
        });
        FirstAnswer first(s.port, clock);
        clock.start();
        // startService may return before or after the server answers. That is why its own return
        // time is recorded separately.
        QCoro::waitFor(c.startService());
        const double returned = clock.nsecsElapsed() / 1e6;
        const bool answered = first.wait();
        // Disconnect before clock and running go out of scope at the end of the round, because the
        // lambda still refers to them.
        QObject::disconnect(watch);
        if (running < 0 || !answered) {
            std::printf("round %d: the server did not come up\n", round + 1);
            return 1;
        }
        std::printf("round %d: isRunning %.1f ms, first answer %.1f ms, startService returned %.1f ms; "
                    "server on its own: exec to first answer %.1f ms\n",
                    round + 1, running, first.at, returned, own);
        toRunning.append(running);
        toAnswer.append(first.at);
        toReturn.append(returned);
        execToAnswer.append(own);
    }
    // Each median is taken on its own series, so r and e may come from different rounds.
    const double r = median(toRunning), a = median(toAnswer), t = median(toReturn), e = median(execToAnswer);
    std::printf("median over %d rounds:\n", rounds);
    std::printf("  startService -> isRunning true              %8.1f ms\n", r);
    std::printf("  startService -> server first answer         %8.1f ms\n", a);
    std::printf("  startService returned                       %8.1f ms\n", t);
    std::printf("  server exec -> first answer (baseline)      %8.1f ms\n", e);
    // This is what launchd and the companion add on top of the server's own start. For example, r
    // = 420 and e = 150 print 270.0 with a ratio of 2.80. The ratio shows 0 when the baseline is
    // 0.
    std::printf("  startService -> running minus the baseline  %8.1f ms (goal <= 300), ratio %.2f\n", r - e,
                e > 0 ? r / e : 0);
    return 0;
}
