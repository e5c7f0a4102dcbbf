#include "service/OperationQueue.h"

#include <exception>
#include <utility>

struct OperationQueue::State {
    Hooks hooks;
    bool closed = false;
    bool running = false;
    std::deque<std::coroutine_handle<>> waiting;
};

namespace {

// Suspends until the operation before has ended and resumes this one.
struct Turn {
    OperationQueue::State* state;
    bool await_ready() const noexcept { return !state->running && state->waiting.empty(); }
    void await_suspend(std::coroutine_handle<> waiter) const { state->waiting.push_back(waiter); }
    void await_resume() const noexcept {}
};

} // namespace

OperationQueue::OperationQueue(Hooks hooks) : m_state(std::make_shared<State>()) {
    m_state->hooks = std::move(hooks);
}

OperationQueue::~OperationQueue() {
    // The waiting end without running; the one running may go on, but tells nothing any more.
    const std::shared_ptr<State> state = m_state;
    state->closed = true;
    state->hooks = {};
    for (const std::coroutine_handle<> waiter : std::exchange(state->waiting, {}))
        waiter.resume();
}

bool OperationQueue::isBusy() const {
    return m_state->running || !m_state->waiting.empty();
}

QCoro::Task<void> OperationQueue::run(std::function<QCoro::Task<void>()> operation, Holds holds) {
    // The state travels with the frame: the queue may go while the operation runs.
    const std::shared_ptr<State> state = m_state;
    co_await Turn{state.get()};
    if (state->closed)
        co_return;
    state->running = true;
    const bool holding = holds == Holds::state;
    if (holding && state->hooks.begin)
        state->hooks.begin();
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    state->running = false;
    // The next one begins before this one ends, so that nothing sees the state idle in between.
    if (!state->waiting.empty()) {
        const std::coroutine_handle<> next = state->waiting.front();
        state->waiting.pop_front();
        next.resume();
    }
    if (holding && !state->closed && state->hooks.end)
        state->hooks.end();
    if (failure)
        std::rethrow_exception(failure);
}
