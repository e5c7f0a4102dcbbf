// The job supervisor and login loader behind launchctl; launchctl starts it, never a user.
//   launchd supervise <state folder> <label> <ready fd>
//   launchd login
#include "Commands.h"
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
    if (command == "login" && argc == 2) {
        launchd::CommandContext context{::getuid(), launchd::ownFolder() + "/launchd"};
        std::string failures = launchd::loadLaunchAgents(context);
        std::fwrite(failures.data(), 1, failures.size(), stderr);
        return 0;
    }
    std::fputs("Usage: launchd login\n", stderr);
    return 64;
}
