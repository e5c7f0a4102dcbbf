#pragma once

#include "platform/Pause.h"

#include <QCoroTask>
#include <chrono>
#include <memory>

// Ends a loop that sleeps between rounds for as long as its owner lives. The owner keeps one copy
// and calls stop() when it goes; the loop keeps another. stop() wakes a sleep in progress at once,
// before it returns, so that the loop's frame ends with its owner instead of waiting on a timer
// that may never fire again once the event loop has ended.
class LoopStop {
public:
    LoopStop();

    void stop() const;
    bool isStopped() const;
    // Sleeps on the event loop for `duration`; false, at once, when stopped before or during it.
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration) const;
    // The same sleep as a Pause, for code that takes one.
    Pause pause() const;

    // Sleeps of every stop that have begun and not yet ended.
    static int sleepsInProgress();

    struct State;

private:
    std::shared_ptr<State> m_state;
};
