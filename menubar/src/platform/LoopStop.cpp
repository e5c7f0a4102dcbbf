#include "platform/LoopStop.h"

#include <QTimer>
#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

struct LoopStop::State {
    bool stopped = false;
    std::vector<std::coroutine_handle<>> sleepers;
};

namespace {

int sleeping = 0;

// Resumes the sleeping coroutine at the timer's time-out or at the stop, whichever comes first.
struct Wake {
    LoopStop::State* state;
    QTimer* timer;
    std::chrono::milliseconds duration;

    bool await_ready() const noexcept { return state->stopped; }
    void await_suspend(std::coroutine_handle<> sleeper) const {
        state->sleepers.push_back(sleeper);
        QObject::connect(timer, &QTimer::timeout, [state = state, sleeper] {
            std::erase(state->sleepers, sleeper);
            sleeper.resume();
        });
        timer->setSingleShot(true);
        timer->start(duration);
    }
    bool await_resume() const noexcept { return !state->stopped; }
};

// The state travels by value: the sleep may outlive every LoopStop that shares it.
QCoro::Task<bool> sleepOn(std::shared_ptr<LoopStop::State> state, std::chrono::milliseconds duration) {
    ++sleeping;
    QTimer timer;
    const bool awake = co_await Wake{state.get(), &timer, duration};
    --sleeping;
    co_return awake;
}

QCoro::Task<void> pauseOn(std::shared_ptr<LoopStop::State> state, std::chrono::milliseconds duration) {
    co_await sleepOn(std::move(state), duration);
}

} // namespace

LoopStop::LoopStop() : m_state(std::make_shared<State>()) {}

void LoopStop::stop() const {
    // A woken sleeper may end its frame and sleep no more; the list is taken before any of them runs.
    const std::shared_ptr<State> state = m_state;
    state->stopped = true;
    for (const std::coroutine_handle<> sleeper : std::exchange(state->sleepers, {}))
        sleeper.resume();
}

bool LoopStop::isStopped() const {
    return m_state->stopped;
}

QCoro::Task<bool> LoopStop::sleep(std::chrono::milliseconds duration) const {
    return sleepOn(m_state, duration);
}

Pause LoopStop::pause() const {
    return [state = m_state](std::chrono::milliseconds duration) {
        return pauseOn(state, duration);
    };
}

int LoopStop::sleepsInProgress() {
    return sleeping;
}
