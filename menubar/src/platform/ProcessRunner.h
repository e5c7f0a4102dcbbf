#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <cstdint>

// What a program run gives back: both streams joined, and the exit status
// (-1 with an "Error launching ..." text when the program could not be started).
struct ProcessResult {
    QString output;
    std::int32_t status = 0;
    bool operator==(const ProcessResult&) const = default;
};

// The one way the companion runs a program. The caller is suspended, never blocked.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual QCoro::Task<ProcessResult> run(QString program, QStringList arguments, double timeoutSeconds) = 0;
};

// Runs real programs: both pipes drained while the program runs, one termination request at the time-out.
class SystemProcessRunner final : public ProcessRunner {
public:
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, double timeoutSeconds) override;

    // Runs of every runner that have begun and not yet ended. A run whose caller has gone still
    // ends on the event loop; whoever ends the loop can wait for none to be left.
    static int runsInProgress();
};
