#pragma once

#include "Job.h"
#include "JobStatus.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace launchd {

// The per-user runtime folder holding the loaded jobs: for each label the job's definition
// (<label>.job), its status (<label>.status, written only by its supervisor) and the file the
// supervisor keeps locked while it lives (<label>.alive). Every command holds the folder's lock
// while it reads or changes a job.
class StateDir {
public:
    // ASTRELO_LAUNCHD_STATE_DIR, else $XDG_RUNTIME_DIR/astrelo-launchd, else a private folder
    // under /tmp. Empty with `error` set when the folder cannot be made safe.
    static std::optional<StateDir> open(std::string& error);
    explicit StateDir(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    std::string lockFile() const { return path_ + "/lock"; }
    std::string jobFile(const std::string& label) const { return path_ + "/" + label + ".job"; }
    std::string statusFile(const std::string& label) const { return path_ + "/" + label + ".status"; }
    std::string aliveFile(const std::string& label) const { return path_ + "/" + label + ".alive"; }

    // Removes every file of the label. Caller holds the lock.
    void forget(const std::string& label) const;

private:
    std::string path_;
};

struct LoadedJob {
    Job job;
    JobStatus status;
    pid_t supervisor = 0;
};

// The loaded job of this label, or nothing. A job whose supervisor has died is forgotten here,
// so it reads as not loaded. Caller holds the lock.
std::optional<LoadedJob> findLoaded(const StateDir& state, const std::string& label);

// The pid holding the supervisor's lock on `aliveFile`, 0 when none does.
pid_t supervisorOf(const std::string& aliveFile);

JobStatus readStatus(const StateDir& state, const std::string& label);

} // namespace launchd
