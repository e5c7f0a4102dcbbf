/*
 * Sets up the process, builds a context of the real uid, the launchd program's path and
 * handToLaunchd, and lets runCommand produce the answer, whose output, error text and status main
 * passes on as its own.
 */
#include "Commands.h"
#include "ProcessSetup.h"
#include "SelfPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// bootstrap, enable and disable read property lists: the launchd program beside us runs them,
// with our arguments, output and exit status.
launchd::CommandResult handToLaunchd(const std::vector<std::string>& args,
                                     const launchd::CommandContext& context) {
    // argv[0] is the program's path and "launchctl" selects that program's launchctl mode,
    // followed by our arguments unchanged.
    std::vector<const char*> argv{context.launchdProgram.c_str(), "launchctl"};
    for (const auto& argument : args)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    ::execv(context.launchdProgram.c_str(), const_cast<char* const*>(argv.data()));
    // Reached only when execv fails, with errno giving the reason.
    return {1, {}, "launchctl: cannot run " + context.launchdProgram + ": " + std::strerror(errno) + "\n"};
}

} // namespace

int main(int argc, char** argv) {
    if (!launchd::prepareProcess())
        return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    launchd::CommandContext context{::getuid(), launchd::launchdProgramPath(), handToLaunchd};
    auto result = launchd::runCommand(args, context);
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    return result.status;
}
