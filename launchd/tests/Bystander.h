#pragma once

#include "ChildProcess.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launchd::test {

// A process outside every job, in a session of its own: a shell that notes each catchable signal
// it gets in a file and goes on. What the layer does must never reach it.
class Bystander {
public:
    // Starts one, and waits until it notes signals.
    explicit Bystander(const std::string& folder);
    // Watches one a test started otherwise (on a reused pid, say) with the script below.
    Bystander(pid_t pid, std::string marks);
    ~Bystander();
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    pid_t pid() const { return pid_; }
    std::string signalsSeen() const;
    // Alive, and no signal seen.
    bool untouched() const;

    // The shell and its arguments; MARKS in the environment names the file.
    static std::vector<std::string> command();
    // Waits until a bystander writing `marks` is ready; false after the limit.
    static bool awaitReady(const std::string& marks);

private:
    std::optional<astrelo::testsupport::ChildProcess> child_; // when we started it
    pid_t pid_ = 0;
    std::string marks_;
};

} // namespace launchd::test
