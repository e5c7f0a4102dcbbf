/*
 * Gives the real Pause, which waits on a QCoro timer.
 */
#include "platform/Pause.h"

#include <QCoroTimer>

Pause realPause() {
    return [](std::chrono::milliseconds duration) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(duration);
    };
}
