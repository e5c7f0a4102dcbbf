// What the launchd benchmarks share: a temporary HOME and state folder for the stand-in, running
// a command through the spawner the tests use, and the figures taken over the runs.
#pragma once

#include "ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace launchd_bench {

// A temporary HOME, autostart and state folder for the stand-in, pointed to by this process's
// environment (which the commands it runs inherit) and removed when it goes.
struct BenchHome {
    std::string root;
    // The launchctl measured: the built one, or ASTRELO_BENCH_LAUNCHCTL.
    std::string launchctl;
    std::string domain = "gui/" + std::to_string(getuid());

    BenchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "launchd-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root = pattern;
        std::filesystem::create_directories(root + "/home");
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
        setenv("ASTRELO_LAUNCHD_STATE_DIR", (root + "/launchd").c_str(), 1);
        const char* override = std::getenv("ASTRELO_BENCH_LAUNCHCTL");
        launchctl = override ? override : ASTRELO_LAUNCHCTL;
    }
    ~BenchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
};

struct Run {
    int status = -1;
    double wallUs = 0;
    double cpuUs = 0; // the child's user + system time
};

// Output and error to /dev/null, this process's environment: the same for a command and for its
// baseline.
inline Run run(const std::vector<std::string>& args) {
    const astrelo::testsupport::Command command{
        .program = args.front(),
        .arguments = {args.begin() + 1, args.end()},
        .output = astrelo::testsupport::Stream::null(),
        .error = astrelo::testsupport::Stream::null(),
    };
    Run result;
    try {
        const auto start = std::chrono::steady_clock::now();
        auto child = astrelo::testsupport::spawn(command);
        const auto status = child.wait();
        result.wallUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        const auto us = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
        };
        result.cpuUs = us(child.resourceUsage().ru_utime) + us(child.resourceUsage().ru_stime);
        result.status = status.exited() ? status.code : -1;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return result;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

} // namespace launchd_bench
