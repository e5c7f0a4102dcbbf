#pragma once

#include <QCoroTask>

// Lets a started task run to its end with nothing awaiting it. An exception it throws ends it
// quietly, as the operations started from the panel expect.
void runDetached(QCoro::Task<> task);
