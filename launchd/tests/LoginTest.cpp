// What survives a login: enable/disable overrides, the autostart entry, and the loader that
// brings the agents back.
#include "Autostart.h"
#include "Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace launchd::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// runAtLoad defaults to true; pass false for an idle agent.
Agent sleeper(const std::string& label, std::optional<bool> runAtLoad = true) {
    Agent agent;
    agent.label = label;
    agent.arguments = {"/bin/sleep", "600"};
    agent.runAtLoad = runAtLoad;
    return agent;
}

// A new login: launchd's runtime state is gone, the files under HOME stay.
void newLogin(Sandbox& sandbox, const std::string& name) {
    // Points launchd's runtime state at a new folder under the sandbox, while HOME and its files
    // stay as they were.
    sandbox.environment()["ASTRELO_LAUNCHD_STATE_DIR"] = sandbox.root() + "/" + name;
}

} // namespace

TEST(Login, DisableBlocksBootstrapAcrossLoginsUntilEnabled) {
    Sandbox sandbox;
    Agent agent = sleeper("com.astrelo.app");
    std::string plist = sandbox.writeAgent(agent);
    ASSERT_EQ(sandbox.launchctl({"disable", sandbox.service(agent.label)}).status, 0);

    Call refused = sandbox.launchctl({"bootstrap", sandbox.domain(), plist});
    EXPECT_EQ(refused.status, 5);
    // The whole stderr: launchctl's failure line, then the reason naming the label.
    EXPECT_EQ(refused.err, "Bootstrap failed: 5: Input/output error\nService is disabled: com.astrelo.app\n");
    EXPECT_FALSE(sandbox.isListed(agent.label));

    newLogin(sandbox, "second-login");
    // The disable outlives the change of state folder, so it is kept outside the runtime state.
    EXPECT_EQ(sandbox.launchctl({"bootstrap", sandbox.domain(), plist}).status, 5);
    sandbox.launchd({"login"});
    EXPECT_FALSE(sandbox.isListed(agent.label)) << "the login loader skips a disabled agent";

    ASSERT_EQ(sandbox.launchctl({"enable", sandbox.service(agent.label)}).status, 0);
    EXPECT_EQ(sandbox.launchctl({"bootstrap", sandbox.domain(), plist}).status, 0);
    EXPECT_TRUE(sandbox.pidOf(agent.label));
}

TEST(Login, LoaderLoadsEveryAgentAndStartsRunAtLoadOnes) {
    Sandbox sandbox;
    sandbox.writeAgent(sleeper("a.runs"));
    sandbox.writeAgent(sleeper("b.idle", false));
    sandbox.writeAgent(sleeper("c.disabled"));
    writeText(sandbox.home() + "/Library/LaunchAgents/d.broken.plist", "not a plist");
    ASSERT_EQ(sandbox.launchctl({"disable", sandbox.service("c.disabled")}).status, 0);

    // A list that does not parse is named in stderr but does not fail the login, which still exits
    // 0.
    Call login = sandbox.launchd({"login"});
    EXPECT_EQ(login.status, 0);
    EXPECT_NE(login.err.find("d.broken.plist"), std::string::npos) << login.err;
    auto running = sandbox.pidOf("a.runs");
    EXPECT_TRUE(running);
    EXPECT_TRUE(sandbox.isListed("b.idle"));
    EXPECT_FALSE(sandbox.pidOf("b.idle"));
    EXPECT_FALSE(sandbox.isListed("c.disabled"));

    // Running login again keeps the same process for the agent already running.
    sandbox.launchd({"login"});
    EXPECT_EQ(sandbox.pidOf("a.runs"), running) << "a second run leaves loaded agents alone";
}

TEST(Login, AutostartEntryIsInstalledOnceAtFirstLoad) {
    Sandbox sandbox;
    std::string entry = sandbox.root() + "/config/autostart/astrelo-launchd.desktop";
    ASSERT_EQ(sandbox.bootstrap(sleeper("first")).status, 0);
    // The entry is expected under the sandbox's config folder, which serves as XDG_CONFIG_HOME.
    ASSERT_TRUE(fs::exists(entry)) << "under XDG_CONFIG_HOME";
    std::string text = readText(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    // Exec names launchd by its canonical path, quoted, followed by "login".
    EXPECT_NE(text.find("\nExec=\"" + fs::canonical(launchdProgram()).string() + "\" login\n"),
              std::string::npos)
        << text;

    // Marks the entry as changed; the next bootstrap must leave the text byte for byte.
    writeText(entry, text + "Hidden=true\n");
    ASSERT_EQ(sandbox.bootstrap(sleeper("second")).status, 0);
    EXPECT_EQ(readText(entry), text + "Hidden=true\n") << "an entry the user changed is kept";
}

TEST(Login, AutostartEntryFollowsAMovedAppFolder) {
    Sandbox sandbox;
    std::string entry = sandbox.root() + "/config/autostart/astrelo-launchd.desktop";
    auto helpers = [&](const std::string& app) {
        return sandbox.root() + "/" + app + "/Contents/Helpers";
    };
    fs::create_directories(helpers("Old.app"));
    // Copies of both programs sit side by side in the app folder, so Exec is expected to name the
    // launchd next to the launchctl that ran.
    for (const char* program : {"launchctl", "launchd"})
        fs::copy_file(fs::path(launchctlProgram()).parent_path() / program,
                      fs::path(helpers("Old.app")) / program);
    Agent agent = sleeper("com.astrelo.app");
    std::string plist = sandbox.writeAgent(agent);
    ASSERT_EQ(
        sandbox.runProgram(helpers("Old.app") + "/launchctl", {"bootstrap", sandbox.domain(), plist}).status,
        0);
    ASSERT_NE(readText(entry).find("\nExec=\"" + helpers("Old.app") + "/launchd\" login\n"),
              std::string::npos)
        << readText(entry);
    // An extra line that must survive the Exec rewrite after the move.
    writeText(entry, readText(entry) + "X-Note=kept\n");

    fs::rename(sandbox.root() + "/Old.app", sandbox.root() + "/New.app");
    std::string launchctl = helpers("New.app") + "/launchctl";
    // The old folder is gone after the rename, yet list through the moved launchctl still finds
    // the job.
    ASSERT_EQ(sandbox.runProgram(launchctl, {"list", agent.label}).status, 0)
        << "the loaded job survives the move";
    ASSERT_EQ(sandbox.runProgram(launchctl, {"bootout", sandbox.service(agent.label)}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !sandbox.isListed(agent.label); }, 10s));
    // A new bootstrap from the moved folder is what rewrites Exec.
    ASSERT_EQ(sandbox.runProgram(launchctl, {"bootstrap", sandbox.domain(), plist}).status, 0);
    std::string text = readText(entry);
    EXPECT_NE(text.find("\nExec=\"" + helpers("New.app") + "/launchd\" login\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Old.app"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nX-Note=kept\n")) << "only the Exec line changes: " << text;
    EXPECT_TRUE(sandbox.bootoutAndWait(agent.label));

    // What the entry runs at the next login loads the agent.
    newLogin(sandbox, "next-login");
    // Runs the launchd that Exec now names, with a new state folder, as the next login would.
    Call login = sandbox.runProgram(helpers("New.app") + "/launchd", {"login"});
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_TRUE(sandbox.pidOf(agent.label));
}

TEST(Login, AutostartExecQuotesTheProgramPath) {
    struct Case {
        std::string program, exec;
    } cases[] = {
        {"/opt/Astrelo.app/Contents/Helpers/launchd",
         R"(Exec="/opt/Astrelo.app/Contents/Helpers/launchd" login)"},
        {"/home/a b/launchd", R"(Exec="/home/a b/launchd" login)"},
        {"/x/$HOME`\"/launchd", R"(Exec="/x/\\$HOME\\`\\"/launchd" login)"},
        {"/x\\y/launchd", R"(Exec="/x\\\\y/launchd" login)"},
        {"/100%/launchd", R"(Exec="/100%%/launchd" login)"},
    };
    for (const auto& c : cases)
        EXPECT_NE(launchd::autostartEntry(c.program).find("\n" + c.exec + "\n"), std::string::npos)
            << c.program << "\n"
            << launchd::autostartEntry(c.program);
}
