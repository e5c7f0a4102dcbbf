#include "StateDir.h"

#include "Files.h"
#include "Processes.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launchd {

namespace {

constexpr int kLeftoverWaitMs = 2000;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

std::optional<StateDir> StateDir::open(std::string& error) {
    std::string path = env("ASTRELO_LAUNCHD_STATE_DIR");
    bool shared = false;
    if (!path.empty() && !path.starts_with('/')) {
        // The supervisor works from "/", so it must get the folder as an absolute path.
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            error = "cannot resolve the state folder " + path;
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
    if ((st.st_mode & 0777) != 0700)
        ::chmod(path.c_str(), 0700);
    return StateDir(path);
}

void StateDir::forget(const std::string& label) const {
    ::unlink(jobFile(label).c_str());
    ::unlink(statusFile(label).c_str());
    ::unlink(aliveFile(label).c_str());
}

pid_t supervisorOf(const std::string& aliveFile) {
    int fd = ::open(aliveFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    pid_t holder = 0;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        holder = probe.l_pid;
    ::close(fd);
    return holder;
}

JobStatus readStatus(const StateDir& state, const std::string& label) {
    auto file = readFile(state.statusFile(label));
    return file.ok ? parseStatus(file.bytes) : JobStatus{};
}

std::optional<LoadedJob> findLoaded(const StateDir& state, const std::string& label) {
    if (!isSafeLabel(label))
        return std::nullopt;
    auto file = readFile(state.jobFile(label));
    if (!file.ok)
        return std::nullopt;
    pid_t supervisor = supervisorOf(state.aliveFile(label));
    if (supervisor == 0) {
        // A supervisor killed outright leaves its program's process group running: end it
        // before the label is free again, or a new bootstrap would start a second one.
        JobStatus status = readStatus(state, label);
        if (status.pid > 0)
            endGroup(status.pid, status.startTime, kLeftoverWaitMs);
        state.forget(label);
        return std::nullopt;
    }
    auto job = parseLoadedJob(file.bytes);
    if (!job) {
        state.forget(label);
        return std::nullopt;
    }
    return LoadedJob{std::move(*job), readStatus(state, label), supervisor};
}

} // namespace launchd
