// The job supervisor and login loader behind launchctl; launchctl starts it, never a user.
//   launchd supervise <state folder> <label> <ready fd>
//   launchd login
//   launchd launchctl bootstrap|enable|disable ...   (launchctl's commands that read plists)
#include "Commands.h"
#include "Loading.h"
#include "LoginLoader.h"
#include "SelfPath.h"
#include "Supervisor.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "supervise" && argc == 5) {
        std::string fdText = argv[4];
        int fd = -1;
        std::from_chars(fdText.data(), fdText.data() + fdText.size(), fd);
        return launchd::superviseJob(argv[2], argv[3], fd);
    }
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
