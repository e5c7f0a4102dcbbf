#pragma once

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <memory>
#include <type_traits>
#include <utility>

// Runs `job` on a thread of the global pool while the calling coroutine is suspended, for file
// work that may take long (a slow disk, a sync to it). The job must own everything it touches:
// the caller may be gone by the time it ends.
template <typename Job> QCoro::Task<std::invoke_result_t<Job&>> runOffThread(Job job) {
    using Result = std::invoke_result_t<Job&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    QThreadPool::globalInstance()->start([promise, job = std::move(job)]() mutable {
        promise->start();
        promise->addResult(job());
        promise->finish();
    });
    co_return co_await future;
}
