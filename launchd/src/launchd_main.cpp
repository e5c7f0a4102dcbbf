// The job supervisor and login loader behind launchctl; launchctl starts it, never a user.
//   launchd supervise <state folder> <label>        (descriptors 3 to 5 from bootstrap)
//   launchd login
//   launchd launchctl bootstrap|enable|disable ...   (launchctl's commands that read plists)
#include "Commands.h"
#include "Loading.h"
#include "LoginLoader.h"
#include "ProcessSetup.h"
#include "SelfPath.h"
#include "Supervisor.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    // The supervisor sets itself up: its descriptors 0 to 5 are bootstrap's.
    if (command == "supervise" && argc == 4)
        return launchd::superviseJob(argv[2], argv[3]);
    if (!launchd::prepareProcess())
        return 1;
    if (command == "launchctl") {
        launchd::CommandContext context{::getuid(), launchd::launchdProgramPath(), launchd::runPlistCommand};
        auto result = launchd::runCommand(std::vector<std::string>(argv + 2, argv + argc), context);
        std::fwrite(result.out.data(), 1, result.out.size(), stdout);
        std::fwrite(result.err.data(), 1, result.err.size(), stderr);
        return result.status;
    }
    if (command == "login" && argc == 2) {
        launchd::CommandContext context{::getuid(), launchd::launchdProgramPath(), launchd::runPlistCommand};
        std::string failures = launchd::loadLaunchAgents(context);
        std::fwrite(failures.data(), 1, failures.size(), stderr);
        return 0;
    }
    std::fputs("Usage: launchd login\n", stderr);
    return 64;
}
