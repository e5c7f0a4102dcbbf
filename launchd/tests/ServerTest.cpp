// The server program run as the companion's agent: the plist's port, data folder, working
// folder and logs, a restart with kickstart -k and the end with bootout.
#include "Sandbox.h"

#include "TestPort.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

using namespace launchd::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int freePort() {
    return astrelo::testsupport::unusedTestPort();
}

int updateStatus(int port) {
    // The one-second connection timeout keeps each poll short; -1 means no response, e.g. nothing
    // listening yet.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    auto response = client.Get("/api/v1/meta/update");
    return response ? response->status : -1;
}

std::string environOf(pid_t pid) {
    std::string text = readText("/proc/" + std::to_string(pid) + "/environ");
    // Turning the NULs into newlines and adding a leading one frames every entry, last included,
    // by newlines, so "\nNAME=value\n" matches only a whole entry.
    std::replace(text.begin(), text.end(), '\0', '\n');
    return "\n" + text;
}

} // namespace

TEST(Server, ServesAsTheCompanionsAgent) {
    const char* program = std::getenv("ASTRELO_TEST_SERVER");
    ASSERT_TRUE(program && fs::exists(program));
    Sandbox sandbox;
    int port = freePort();
    std::string dataDir = sandbox.home() + "/Library/Application Support/Astrelo";
    std::string logDir = sandbox.home() + "/Library/Logs/Astrelo";
    fs::create_directories(dataDir);
    fs::create_directories(logDir);
    Agent agent;
    agent.label = "com.astrelo.app";
    agent.arguments = {program};
    agent.environment = {{"PORT", std::to_string(port)}, {"DATA_DIR", dataDir}, {"NODE_ENV", "production"}};
    agent.workingDirectory = dataDir;
    agent.standardOutPath = logDir + "/stdout.log";
    agent.standardErrorPath = logDir + "/stderr.log";
    agent.keepAliveCrashed = true;
    // These exercise the KeepAlive Crashed dictionary and a binary property list.
    agent.binary = true;

    Call boot = sandbox.bootstrap(agent);
    ASSERT_EQ(boot.status, 0) << boot.err;
    auto pid = sandbox.pidOf(agent.label);
    ASSERT_TRUE(pid);
    // On timeout the server's error log is shown.
    ASSERT_TRUE(waitUntil([&] { return updateStatus(port) == 200; }, 30s))
        << readText(logDir + "/stderr.log");
    // Both sides are resolved paths, since the temporary folder may be reached through a symlink.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/cwd"), fs::canonical(dataDir));
    EXPECT_TRUE(fs::exists(dataDir + "/astrelo.db")) << "the server keeps its database in DATA_DIR";
    std::string environment = environOf(*pid);
    EXPECT_NE(environment.find("\nNODE_ENV=production\n"), std::string::npos) << environment;
    EXPECT_TRUE(waitUntil([&] { return !readText(logDir + "/stdout.log").empty(); }, 5s));

    // kickstart -k stops the running server and starts it again, so the new pid must differ and
    // the stop must be recorded as exit 0.
    ASSERT_EQ(sandbox.launchctl({"kickstart", "-k", sandbox.service(agent.label)}).status, 0);
    auto restarted = sandbox.pidOf(agent.label);
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *pid);
    EXPECT_EQ(sandbox.lastExitStatus(agent.label), 0) << "the server exits 0 on SIGTERM";
    EXPECT_TRUE(waitUntil([&] { return updateStatus(port) == 200; }, 30s));

    // After bootout the job leaves the list, its process ends and the port stops answering, which
    // updateStatus shows as -1.
    ASSERT_EQ(sandbox.launchctl({"bootout", sandbox.service(agent.label)}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 25s));
    EXPECT_FALSE(processAlive(*restarted));
    EXPECT_EQ(updateStatus(port), -1) << "nothing listens any more";
}
