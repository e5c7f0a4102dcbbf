// launchctl's answers when there is nothing to act on: the statuses and texts the companion and
// scripts written for the real launchctl rely on.
#include "Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace launchd::test;
namespace fs = std::filesystem;

// Nothing is ever loaded in this sandbox, so every service lookup misses; other is a uid one above
// ours, a domain this user may not act on.
TEST(CommandAnswers, UnknownServiceAndForeignDomain) {
    Sandbox sandbox;
    std::string self = std::to_string(::getuid());
    std::string other = std::to_string(::getuid() + 1);
    const std::string label = "com.astrelo.missing";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"list", label}, 113, "Could not find service \"" + label + "\" in domain for port\n"},
        {{"kickstart", sandbox.service(label)},
         113,
         "Could not find service \"" + label + "\" in domain for user gui: " + self + "\n"},
        {{"kickstart", "-k", sandbox.service(label)}, 113, "Could not find service \"" + label + "\""},
        {{"print", sandbox.service(label)},
         113,
         "Bad request.\nCould not find service \"" + label + "\" in domain for user gui: " + self + "\n"},
        {{"bootout", sandbox.service(label)}, 3, "Boot-out failed: 3: No such process\n"},
        {{"enable", sandbox.service(label)}, 0, ""},
        {{"bootstrap", "gui/" + other, sandbox.home() + "/x.plist"}, 1, "Operation not permitted"},
        {{"bootout", "gui/" + other + "/" + label}, 1, "Operation not permitted"},
        {{"kickstart", "-k", "gui/" + other + "/" + label}, 1, "Operation not permitted"},
        {{"print", "gui/" + other + "/" + label}, 1, "Operation not permitted"},
        {{"disable", "gui/" + other + "/" + label}, 1, "Operation not permitted"},
        {{"list", "../../etc/passwd"}, 113, "Could not find service"},
        {{"print", "user/" + self + "/" + label}, 64, "Unrecognized target"},
        {{"frobnicate"}, 64, "Unrecognized subcommand"},
    };
    // Each case is named in failure messages by its first two arguments, or by the first alone.
    for (const auto& c : cases) {
        Call run = sandbox.launchctl(c.args);
        std::string command = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(run.status, c.status) << command;
        // No case may write to stdout, not even the enable that succeeds silently.
        EXPECT_TRUE(run.out.empty()) << command << ": " << run.out;
        // An empty expected text means stderr must be empty; otherwise the text need only appear
        // somewhere in it, so a longer message still matches.
        if (c.text.empty())
            EXPECT_EQ(run.err, "") << command;
        else
            EXPECT_NE(run.err.find(c.text), std::string::npos) << command << ": " << run.err;
    }
}

// Each unreadable or malformed plist must fail with status 5, leave nothing listed, no state file
// but the lock, and no autostart entry.
TEST(CommandAnswers, RefusedPlistChangesNothing) {
    Sandbox sandbox;
    std::string agents = sandbox.home() + "/Library/LaunchAgents/";
    writeText(agents + "garbage.plist", "this is not a property list");
    writeText(agents + "nolabel.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProgramArguments</key>"
              "<array><string>/bin/sleep</string></array></dict></plist>");
    writeText(agents + "noprogram.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                          "<key>Label</key><string>com.astrelo.test</string></dict></plist>");
    struct Case {
        std::string file, reason;
    } cases[] = {
        {agents + "missing.plist", "No such file or directory"}, {agents, "Is a directory"},
        {agents + "garbage.plist", "not a property list"},       {agents + "nolabel.plist", "no Label"},
        {agents + "noprogram.plist", "no ProgramArguments"},
    };
    for (const auto& c : cases) {
        Call run = sandbox.launchctl({"bootstrap", sandbox.domain(), c.file});
        EXPECT_EQ(run.status, 5) << c.file;
        // rfind at position 0 checks that stderr starts with the failure header; the particular
        // reason is looked for anywhere after it.
        EXPECT_EQ(run.err.rfind("Bootstrap failed: 5: Input/output error\n", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    EXPECT_FALSE(sandbox.isListed("com.astrelo.test"));
    // Only the lock may remain in the state folder after all the refusals; any other entry is
    // reported as left behind.
    for (const auto& entry : fs::directory_iterator(sandbox.stateDir()))
        EXPECT_EQ(entry.path().filename(), "lock") << "left behind: " << entry.path();
    EXPECT_FALSE(fs::exists(sandbox.root() + "/config/autostart")) << "no job was loaded";
}

TEST(CommandAnswers, StateFolderThatIsAFileIsNamedAsSuch) {
    Sandbox sandbox;
    std::string file = sandbox.root() + "/not-a-folder";
    writeText(file, "");
    // The state folder is pointed at a plain file, so creating it fails with ENOTDIR before either
    // command can look for the job.
    sandbox.environment()["ASTRELO_LAUNCHD_STATE_DIR"] = file;
    for (const auto& args : std::vector<std::vector<std::string>>{{"list", "com.astrelo.app"},
                                                                 {"print", sandbox.service("com.astrelo.app")}}) {
        Call run = sandbox.launchctl(args);
        // Both the read-only list and print report the folder error with status 1 and the exact
        // message, not a missing service.
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, "launchctl: cannot create the state folder " + file + ": Not a directory\n") << args[0];
    }
}
