// The longest lateness of a repeating 1 ms timer while runProcess collects 50 MB from each stream,
// beside the same timer's lateness on an idle loop for as long. Goal: under 5 ms.
#include "StallMeter.h"
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    StallMeter meter;
    SystemProcessRunner runner;
    // Two pipelines of 50,000,000 bytes each run at once: one is turned into 'o' on standard
    // output in the background, the other into 'e' on standard error, and wait keeps the shell
    // alive until both end.
    const QString script = QStringLiteral("head -c 50000000 /dev/zero | tr '\\0' o & "
                                          "head -c 50000000 /dev/zero | tr '\\0' e >&2; wait");

    QElapsedTimer run;
    meter.start();
    run.start();
    // waitFor spins the event loop until the run ends, so the meter's timer keeps ticking and its
    // lateness shows how long reading the streams held the loop up.
    const ProcessResult result =
        QCoro::waitFor(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, 60));
    const qint64 runMs = run.elapsed();
    const double runStall = meter.stop();
    const qint64 runStallAt = meter.worstAt();

    // The same meter, restarted on an idle loop for as long as the run took, gives the machine's
    // own noise to compare with.
    meter.start();
    QTimer idle;
    idle.setSingleShot(true);
    QEventLoop loop;
    QObject::connect(&idle, &QTimer::timeout, &loop, &QEventLoop::quit);
    idle.start(int(runMs));
    loop.exec();
    const double idleStall = meter.stop();

    std::printf("runProcess of 2 x 50 MB: %lld ms, status %d, %lld characters\n", runMs, result.status,
                static_cast<long long>(result.output.size()));
    // worstAt is in nanoseconds since start(), so dividing by 1,000,000 gives milliseconds into
    // the run.
    std::printf("longest event-loop stall during the run: %.2f ms, ending %lld ms into it (goal < 5 ms)\n",
                runStall, static_cast<long long>(runStallAt / 1'000'000));
    std::printf("longest stall of the idle loop for as long: %.2f ms\n", idleStall);
    // Exits with 0 only when the shell succeeded and the output held exactly 100,000,001
    // characters.
    return result.status == 0 && result.output.size() == 100'000'001 ? 0 : 1;
}
