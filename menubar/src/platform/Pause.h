#pragma once

#include <QCoroTask>
#include <chrono>
#include <functional>

// A suspension of the current operation for a while. Operations take it from their environment so
// that tests can count pauses instead of waiting for them.
using Pause = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

// Sleeps on the event loop without blocking it.
Pause realPause();
