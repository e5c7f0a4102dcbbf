// The diagnostics report with an agent log of 1 MB and of 1 GB (sparse, its last megabyte written),
// with lines and without a line feed: the time to collect the report, the time from the click to
// the saved file, and the longest lateness of a repeating 1 ms timer meanwhile. The system tools answer at
// once, so the logs are what is measured. Goal: the 1 GB logs within 2x the 1 MB case, no stall over 20 ms.
#include "StallMeter.h"
#include "platform/AtomicFile.h"
#include "platform/CompanionEnvironment.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "service/AgentLabel.h"
#include "service/ServiceParts.h"
#include "service/ServiceState.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

class InstantRunner final : public ProcessRunner {
public:
    QCoro::Task<ProcessResult> run(QString, QStringList arguments, double) override {
        co_return arguments.value(0) == QLatin1String("list") ? ProcessResult{QString(), 113}
                                                              : ProcessResult{};
    }
};

QByteArray logLines(qint64 bytes) {
    QByteArray text;
    text.reserve(bytes + 100);
    for (int i = 1; text.size() < bytes; ++i)
        text += "2026-12-17T02:00:00Z info request " + QByteArray::number(i) + " served in 3 ms\n";
    text.truncate(bytes - 1);
    return text + '\n';
}

// A file of `size` bytes whose last `tail` bytes are written and the rest left as a hole.
bool makeLog(const QString& path, qint64 size, const QByteArray& tail) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size) &&
           file.seek(size - tail.size()) && file.write(tail) == tail.size();
}

struct Figures {
    double collectMs = 0; // collectDiagnostics alone: the logs' share
    double reportMs = 0;  // showDiagnosticsReport: collected, saved (with its sync to the disk)
    double worstStallMs = 0;
    double mainThreadCpuMs = 0; // the main thread's own work in a whole report: what it could stall at most
};

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The same timer's worst lateness on an idle loop, for comparison: the machine's own noise.
double idleStall(int milliseconds) {
    StallMeter meter;
    meter.start();
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return meter.stop();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Figures measure(DiagnosticsCollection& diagnostics, int runs) {
    StallMeter meter;
    std::vector<double> collect;
    std::vector<double> report;
    std::vector<double> cpu;
    double worst = 0;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        meter.start();
        clock.start();
        QCoro::waitFor(diagnostics.collectDiagnostics());
        collect.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        const double cpuStart = threadCpuMs();
        QCoro::waitFor(diagnostics.showDiagnosticsReport());
        cpu.push_back(threadCpuMs() - cpuStart);
        report.push_back(clock.nsecsElapsed() / 1e6);
        worst = std::max(worst, meter.stop());
    }
    return {median(collect), median(report), worst, *std::max_element(cpu.begin(), cpu.end())};
}

} // namespace

int main(int argc, char* argv[]) {
    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("home"));
    const QString temp = root.filePath(QStringLiteral("tmp"));
    QDir().mkpath(home + QStringLiteral("/Library/LaunchAgents"));
    QDir().mkpath(home + QStringLiteral("/Library/Logs/Astrelo"));
    QDir().mkpath(temp);
    QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const char* name : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR"})
        qputenv(name, (name == QByteArray("HOME") ? home : temp).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    QCoreApplication app(argc, argv);

    CompanionEnvironment env;
    env.homeDir = home;
    env.tempDir = temp;
    env.sharedTempFolder = root.filePath(QStringLiteral("shared"));
    env.launchctlPath = QStringLiteral("/bin/launchctl");
    env.legacyServerFolder = root.filePath(QStringLiteral("Library/Astrelo"));
    env.userId = [] {
        return std::uint32_t(::getuid());
    };
    env.bundle = BundleInfo(root.filePath(QStringLiteral("Astrelo.app")));
    env.runner = std::make_shared<InstantRunner>();
    env.pause = [](std::chrono::milliseconds) -> QCoro::Task<void> {
        co_return;
    };
    auto defaults = std::make_shared<MemoryUserDefaults>();
    env.defaults = defaults;
    env.statusPollInterval = std::chrono::hours(1);

    const QString log = home + QStringLiteral("/Library/Logs/Astrelo/stdout.log");
    ServiceState state(env.defaults);
    ServiceParts parts(state, env);
    const auto agent = PropertyList::toXml(QVariantMap{{QStringLiteral("Label"), agentLabel},
                                                       {QStringLiteral("StandardOutPath"), log},
                                                       {QStringLiteral("StandardErrorPath"), log}});
    if (!agent || !writeFileAtomically(parts.plist.agentPlistPath(), *agent)) {
        std::printf("cannot write the agent's property list\n");
        return 1;
    }

    constexpr qint64 megabyte = 1'000'000;
    constexpr qint64 gigabyte = 1'000'000'000;
    const int runs = 40;
    struct Case {
        const char* name;
        qint64 size;
        QByteArray tail;
        int baseline; // the 1 MB case it is compared with
    };
    const Case cases[] = {
        {"1 MB of lines", megabyte, logLines(megabyte), 0},
        {"1 GB, lines at its end", gigabyte, logLines(megabyte), 0},
        {"1 MB without a line feed", megabyte, QByteArray(megabyte, 'x'), 2},
        {"1 GB without a line feed", gigabyte, QByteArray(megabyte, 'x'), 2},
    };
    std::vector<Figures> figures;
    for (const Case& c : cases) {
        if (!makeLog(log, c.size, c.tail))
            return 1;
        figures.push_back(measure(parts.diagnostics, runs));
    }
    QFile::remove(log);
    const double idle = idleStall(int((figures[0].collectMs + figures[0].reportMs) * runs));

    std::printf("diagnostics report, agent log named by both log keys; medians of %d runs (ratio to the 1 MB "
                "log of its kind):\n",
                runs);
    std::printf("  %-26s %18s %18s %10s %14s\n", "log", "collect ms", "report ms", "stall ms", "main CPU ms");
    for (std::size_t i = 0; i < figures.size(); ++i)
        std::printf("  %-26s %8.2f (%5.2fx) %9.2f (%5.2fx) %10.2f %14.2f\n", cases[i].name,
                    figures[i].collectMs, figures[i].collectMs / figures[cases[i].baseline].collectMs,
                    figures[i].reportMs, figures[i].reportMs / figures[cases[i].baseline].reportMs,
                    figures[i].worstStallMs, figures[i].mainThreadCpuMs);
    std::printf("  idle event loop for as long: longest stall %.2f ms (the machine's own noise)\n", idle);
    std::printf("  main CPU: the most main-thread CPU time one report took, the bound on its own stalls\n");
    std::printf("goal: 1 GB within 2x the 1 MB case, every stall under 20 ms\n");
    return 0;
}
