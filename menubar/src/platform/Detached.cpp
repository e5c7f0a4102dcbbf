#include "platform/Detached.h"

namespace {
QCoro::Task<> swallowErrors(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // Nobody awaits a detached task, so nobody could handle its failure.
    }
}
} // namespace

// A task dropped before it ends keeps running and frees itself when it finishes.
void runDetached(QCoro::Task<> task) {
    swallowErrors(std::move(task));
}
