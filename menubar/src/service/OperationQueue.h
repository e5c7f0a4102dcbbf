#pragma once

#include <QCoroTask>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>

// Runs the service's operations one after the other, each once every one queued before it has
// ended, so that two of them never interleave their launchctl commands (a port change behind
// another, a stop and a start clicked together). An operation that holds the state (see
// ServiceState::beginOperation) keeps isWorking true from its start to its end, handing it on to
// the next one without a gap. When the queue goes, operations still waiting end without running.
class OperationQueue {
public:
    struct Hooks {
        std::function<void()> begin; // an operation that holds the state starts
        std::function<void()> end;   // ... and ends
    };
    enum class Holds { state, nothing };

    explicit OperationQueue(Hooks hooks);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Starts `operation` at its turn and waits for its end. An exception it throws is passed on
    // once the next operation has its turn.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> operation, Holds holds = Holds::state);
    // An operation runs or waits.
    bool isBusy() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
