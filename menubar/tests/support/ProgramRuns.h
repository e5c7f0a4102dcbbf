#pragma once

#include "platform/ProcessRunner.h"

#include <QTest>

// A run still waiting on its program when the test program ends never ends: its frame would be
// reported as leaked. Tests that let real runs go on after their controller has gone wait here,
// once the controllers are gone, for those runs to finish on the event loop.
inline bool programRunsEnded(int timeoutMs = 30000) {
    return QTest::qWaitFor([] { return SystemProcessRunner::runsInProgress() == 0; }, timeoutMs);
}
