#include "StateDir.h"

#include "AliveLock.h"
#include "Files.h"
#include "Processes.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace launchd {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A warden that is ending what a dead supervisor left is given a moment to finish.
AliveHolders waitForWarden(const std::string& aliveFile, AliveHolders holders) {
    auto deadline = std::chrono::steady_clock::now() + kLeftoverWait;
    while (!holders.supervisor && holders.warden && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        holders = aliveHolders(aliveFile);
    }
    return holders;
}

} // namespace

std::optional<StateDir> StateDir::open(std::string& error) {
    std::string path = env("ASTRELO_LAUNCHD_STATE_DIR");
    bool shared = false;
    if (!path.empty() && !path.starts_with('/')) {
        // The supervisor works from "/", so it must get the folder as an absolute path.
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            error = "cannot resolve the state folder " + path + ": " + errorText(errno);
            return std::nullopt;
        }
        path = std::string(cwd) + "/" + path;
    }
    if (path.empty()) {
        std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.starts_with('/')) {
            path = runtime + "/astrelo-launchd";
        } else {
            path = "/tmp/astrelo-launchd-" + std::to_string(::getuid());
            shared = true;
        }
    }
    if (!makeDirs(path, 0700)) {
        error = "cannot create the state folder " + path + ": " + errorText(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        error = "the state folder " + path + " is not a folder of this user";
        return std::nullopt;
    }
    // Under /tmp anyone could have made the folder first; only a private one is trusted.
    if (shared && (st.st_mode & 077) != 0) {
        error = "the state folder " + path + " is not private (mode 0700)";
        return std::nullopt;
    }
    // A folder others may enter is narrowed; one made read-only (0500) is left as it is: the
    // commands that only read still work there.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        error = "cannot make the state folder " + path + " private: " + errorText(errno);
        return std::nullopt;
    }
    return StateDir(path);
}

bool StateDir::forget(const std::string& label) const {
    bool removed = true;
    for (const auto& file : {jobFile(label), statusFile(label), controlFile(label), aliveFile(label)})
        removed = removeFile(file) && removed;
    return removed;
}

JobStatus readStatus(const StateDir& state, const std::string& label) {
    auto file = readFile(state.statusFile(label));
    return file.ok ? parseStatus(file.bytes) : JobStatus{};
}

std::optional<LoadedJob> findLoaded(const StateDir& state, const std::string& label, Cleanup cleanup) {
    if (!isSafeLabel(label))
        return std::nullopt;
    auto file = readFile(state.jobFile(label), kMaxJobBytes);
    if (!file.ok)
        return std::nullopt;
    AliveHolders holders = aliveHolders(state.aliveFile(label));
    if (cleanup == Cleanup::allowed)
        holders = waitForWarden(state.aliveFile(label), holders);
    JobStatus status = readStatus(state, label);
    if (!holders.any()) {
        if (cleanup == Cleanup::allowed) {
            // Supervisor and warden were both killed outright: the program's group, while that
            // very program still leads it, is ended before the label is free again, or a new
            // bootstrap would start a second copy beside it. What cannot be proven the job's
            // is left alone. A folder that cannot be changed keeps the files, which read as
            // unloaded all the same.
            endProgramGroup(status.pid, status.startTime, kLeftoverWait);
            state.forget(label);
        }
        return std::nullopt;
    }
    auto job = parseLoadedJob(file.bytes);
    if (!job)
        return std::nullopt;
    // The status may be stale (its last write failed, say): a program that is gone is no pid.
    pid_t exited = 0;
    if (status.pid > 0 && !isRunning(status.pid, status.startTime)) {
        exited = status.pid;
        status.pid = 0;
    }
    if (!holders.supervisor)
        status.stopping = true;
    return LoadedJob{std::move(*job), std::move(status), holders.supervisor, holders.supervisor ? exited : 0};
}

void awaitPublishedExit(const StateDir& state, const std::string& label, LoadedJob& loaded,
                        std::chrono::milliseconds limit) {
    if (loaded.exitUnpublished == 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        JobStatus status = readStatus(state, label);
        if (status.pid != loaded.exitUnpublished) {
            if (!isRunning(status.pid, status.startTime))
                status.pid = 0;
            loaded.status = std::move(status);
            loaded.exitUnpublished = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace launchd
