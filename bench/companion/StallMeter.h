#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

// The event loop's longest stall: the largest gap between the ticks of a repeating 1 ms timer,
// beyond the interval itself.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { note(m_clock.nsecsElapsed()); });
    }
    void start() {
        m_worst = 0;
        m_worstAt = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start(1);
    }
    // The worst stall in milliseconds. Counts the time since the last tick too: a loop that never
    // came back would leave no tick.
    double stop() {
        m_timer.stop();
        note(m_clock.nsecsElapsed());
        return m_worst / 1e6;
    }
    // When the worst stall ended, in nanoseconds since start().
    qint64 worstAt() const { return m_worstAt; }

private:
    void note(qint64 now) {
        if (now - m_last - 1'000'000 > m_worst) {
            m_worst = now - m_last - 1'000'000;
            m_worstAt = now;
        }
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
    qint64 m_worstAt = 0;
};
