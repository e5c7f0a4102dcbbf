// The longest lateness of a repeating 1 ms timer while runProcess collects 50 MB from each stream,
// beside the same timer's lateness on an idle loop for as long. Goal: under 5 ms.
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

namespace {

// Measures the largest gap between ticks beyond the 1 ms interval.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (now - m_last - 1'000'000 > m_worst) {
                m_worst = now - m_last - 1'000'000;
                m_worstAt = now;
            }
            m_last = now;
        });
    }
    void start() {
        m_worst = 0;
        m_worstAt = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start(1);
    }
    qint64 worstAt() const { return m_worstAt; }
    double stop() {
        m_timer.stop();
        return m_worst / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
    qint64 m_worstAt = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    StallMeter meter;
    SystemProcessRunner runner;
    const QString script = QStringLiteral("head -c 50000000 /dev/zero | tr '\\0' o & "
                                          "head -c 50000000 /dev/zero | tr '\\0' e >&2; wait");

    QElapsedTimer run;
    meter.start();
    run.start();
    const ProcessResult result =
        QCoro::waitFor(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, 60));
    const qint64 runMs = run.elapsed();
    const double runStall = meter.stop();
    const qint64 runStallAt = meter.worstAt();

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
    std::printf("longest event-loop stall during the run: %.2f ms, ending %lld ms into it (goal < 5 ms)\n",
                runStall, static_cast<long long>(runStallAt / 1'000'000));
    std::printf("longest stall of the idle loop for as long: %.2f ms\n", idleStall);
    return result.status == 0 && result.output.size() == 100'000'001 ? 0 : 1;
}
