#include "Commands.h"
#include "SelfPath.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    launchd::CommandContext context{::getuid(), launchd::launchdProgramPath()};
    auto result = launchd::runCommand(args, context);
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    return result.status;
}
