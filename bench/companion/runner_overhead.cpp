// runProcess of /bin/true against a plain fork, exec and wait of the same program, in one run.
// Goal: a ratio under 1.5.
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int runs = 300;

double plainRunsMs() {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return clock.nsecsElapsed() / 1e6 / runs;
}

QCoro::Task<double> runnerRunsMs() {
    SystemProcessRunner runner;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < runs; ++i)
        co_await runner.run(QStringLiteral("/bin/true"), {}, 30);
    co_return clock.nsecsElapsed() / 1e6 / runs;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    plainRunsMs(); // warm-up of both paths
    QCoro::waitFor(runnerRunsMs());
    const double plain = plainRunsMs();
    const double runner = QCoro::waitFor(runnerRunsMs());
    std::printf("fork-exec-wait of /bin/true: %.3f ms a run\n", plain);
    std::printf("runProcess of /bin/true:     %.3f ms a run\n", runner);
    std::printf("ratio: %.2f (goal < 1.5)\n", runner / plain);
    return 0;
}
