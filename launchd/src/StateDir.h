#pragma once

#include "Job.h"
#include "JobStatus.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace launchd {

// How long a command waits for the state folder's lock. Holders keep it for file work of a few
// milliseconds (at most kLeftoverWait twice over), so only a stopped or stalled holder reaches it.
inline constexpr auto kCommandLockLimit = std::chrono::seconds(5);
// How long a command waits for what a dead supervisor left to be gone before it reads the job as
// unloaded.
inline constexpr auto kLeftoverWait = std::chrono::seconds(2);

// The per-user runtime folder holding the loaded jobs: for each label the job's definition
// (<label>.job), its status (<label>.status, written only by its supervisor), the file whose
// locks say its supervisor and warden live (<label>.alive, see AliveLock.h) and the supervisor's
// request channel (<label>.control). Every command holds the folder's lock while it changes a job.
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
    std::string controlFile(const std::string& label) const { return path_ + "/" + label + ".control"; }

    // Removes every file of the label; false when one could not be removed. Caller holds the lock.
    bool forget(const std::string& label) const;

private:
    std::string path_;
};

struct LoadedJob {
    Job job;
    JobStatus status; // its pid is checked: 0 unless that very program still runs
    // False once the supervisor has gone and its warden is ending what the job left: the job
    // is listed, stopping, until the warden is done.
    bool supervised = true;
    // The program the status names has exited, and its supervisor has not published that yet
    // (it is about to, or its writes fail): the rest of the status is from before the exit.
    pid_t exitUnpublished = 0;
};

// Whether findLoaded may clean up after a supervisor that died (it then needs the folder's lock)
// or only reads (a command that could not take the lock answers from what it can read).
enum class Cleanup { allowed, none };

// The loaded job of this label, or nothing. A job whose supervisor and warden have both gone is
// forgotten here (Cleanup::allowed), after its program's group, when that program still runs,
// has been killed: it reads as not loaded.
std::optional<LoadedJob> findLoaded(const StateDir& state, const std::string& label, Cleanup cleanup);

JobStatus readStatus(const StateDir& state, const std::string& label);

// For a job whose program's exit is not published yet: waits, at most `limit` and without the
// folder's lock (the supervisor needs it to write), for the status that tells it.
void awaitPublishedExit(const StateDir& state, const std::string& label, LoadedJob& loaded,
                        std::chrono::milliseconds limit);

} // namespace launchd
