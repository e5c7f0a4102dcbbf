// The property-list reader and the target parser: what launchctl accepts before it touches
// any state.
#include "Job.h"
#include "JobPlist.h"
#include "Target.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

using namespace launchd;

namespace {

// Wraps a body in the XML header and plist element that every text case shares.
std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// The smallest valid ProgramArguments, so each case fails only on what it names.
const std::string kArgs = "<key>ProgramArguments</key><array><string>/bin/true</string></array>";

} // namespace

TEST(JobParsing, RefusesWhatCannotBeRun) {
    struct Case {
        std::string name, bytes, reason;
    } cases[] = {
        {"not a plist", "garbage", "not a property list"},
        {"empty file", "", "not a property list"},
        {"array root", xml("<array/>"), "not a dictionary"},
        {"no label", xml("<dict>" + kArgs + "</dict>"), "no Label"},
        {"label not text", xml("<dict><key>Label</key><integer>1</integer>" + kArgs + "</dict>"), "no Label"},
        {"label with slash", xml("<dict><key>Label</key><string>../x</string>" + kArgs + "</dict>"),
         "invalid Label"},
        {"no arguments", xml("<dict><key>Label</key><string>a</string></dict>"), "no ProgramArguments"},
        {"empty arguments",
         xml("<dict><key>Label</key><string>a</string><key>ProgramArguments</key><array/></dict>"),
         "no ProgramArguments"},
        {"argument not text",
         xml("<dict><key>Label</key><string>a</string><key>ProgramArguments</key><array><integer>1</integer>"
             "</array></dict>"),
         "not a string"},
    };
    for (const auto& c : cases) {
        // parseJob gives either a job or an error; the check is a substring so that the full
        // message can add detail.
        auto parsed = parseJob(c.bytes);
        EXPECT_FALSE(parsed.job) << c.name;
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << c.name << ": " << parsed.error;
    }
}

TEST(JobParsing, ReadsKeysAndIgnoresMistypedOptionalOnes) {
    // Optional keys of the wrong type are dropped: an integer WorkingDirectory, an integer
    // environment value and a text RunAtLoad. A KeepAlive dictionary with Crashed true gives both
    // keepAlive and keepAliveCrashed.
    auto parsed = parseJob(xml("<dict><key>Label</key><string>com.astrelo.app</string>" + kArgs +
                               "<key>WorkingDirectory</key><integer>3</integer>"
                               "<key>StandardOutPath</key><string>/l/out.log</string>"
                               "<key>EnvironmentVariables</key><dict><key>PORT</key><string>8080</string>"
                               "<key>NUMBER</key><integer>1</integer></dict>"
                               "<key>RunAtLoad</key><string>true</string>"
                               "<key>KeepAlive</key><dict><key>Crashed</key><true/></dict></dict>"));
    ASSERT_TRUE(parsed.job) << parsed.error;
    const Job& job = *parsed.job;
    EXPECT_EQ(job.label, "com.astrelo.app");
    EXPECT_EQ(job.programArguments, std::vector<std::string>{"/bin/true"});
    EXPECT_FALSE(job.workingDirectory);
    EXPECT_EQ(job.standardOutPath, "/l/out.log");
    EXPECT_FALSE(job.standardErrorPath);
    EXPECT_EQ(job.environment, (std::map<std::string, std::string>{{"PORT", "8080"}}));
    EXPECT_FALSE(job.runAtLoad) << "a text is not a boolean";
    EXPECT_TRUE(job.keepAlive);
    EXPECT_TRUE(job.keepAliveCrashed);
}

TEST(JobParsing, BinaryPlistAndLoadedCopyReadBack) {
    // Built with libplist and written in binary form, so parseJob is checked on bplist input as
    // well as XML.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Label", plist_new_string("b"));
    plist_t args = plist_new_array();
    plist_array_append_item(args, plist_new_string("/bin/sleep"));
    plist_array_append_item(args, plist_new_string("5"));
    plist_dict_set_item(dict, "ProgramArguments", args);
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(1));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    auto parsed = parseJob(std::string(bytes, length));
    // plist_to_bin allocates the bytes; they are freed once the string copy exists.
    free(bytes);
    plist_free(dict);
    ASSERT_TRUE(parsed.job) << parsed.error;
    EXPECT_TRUE(parsed.job->runAtLoad);
    EXPECT_FALSE(parsed.job->keepAlive);

    // The loaded copy keeps every value whole, line breaks, backslashes and '=' included.
    Job& job = *parsed.job;
    job.path = "/x/b.plist";
    // Values with escaped and real line breaks, a carriage return, an empty argument and a
    // trailing backslash, so the serialized form must keep every byte.
    job.programArguments = {"/bin/sh", "-c", "echo a\\nb\nexit 3\r", "", "tail\\"};
    job.environment = {{"A", "x=y\nz"}, {"B", ""}, {"C=D", "e"}, {"F\\=", "g"}};
    job.workingDirectory = "/w d";
    job.standardErrorPath = "/l/e.log";
    job.keepAlive = job.keepAliveCrashed = true;
    // serializeJob and parseLoadedJob must round-trip every field, the plist path included; a
    // field left unset stays nullopt.
    auto copy = parseLoadedJob(serializeJob(job));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->label, "b");
    EXPECT_EQ(copy->programArguments, job.programArguments);
    EXPECT_EQ(copy->environment, job.environment);
    EXPECT_EQ(copy->workingDirectory, job.workingDirectory);
    EXPECT_EQ(copy->standardOutPath, std::nullopt);
    EXPECT_EQ(copy->standardErrorPath, job.standardErrorPath);
    EXPECT_EQ(copy->path, "/x/b.plist");
    EXPECT_TRUE(copy->runAtLoad);
    EXPECT_TRUE(copy->keepAlive);
    EXPECT_TRUE(copy->keepAliveCrashed);
    // A copy holding only a Label line has no program and is refused.
    EXPECT_FALSE(parseLoadedJob("Label=a\n")) << "no program";
}

TEST(TargetParsing, AcceptsOnlyGuiTargets) {
    struct Case {
        const char* text;
        bool valid;
        uid_t uid;
        const char* label;
    } cases[] = {
        {"gui/501/com.astrelo.app", true, 501, "com.astrelo.app"},
        {"gui/0", true, 0, ""},
        {"gui/501/", false, 0, ""},
        {"gui/", false, 0, ""},
        {"gui/abc/x", false, 0, ""},
        {"gui/-1/x", false, 0, ""},
        {"gui/99999999999/x", false, 0, ""},
        {"user/501/x", false, 0, ""},
        {"com.astrelo.app", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto target = parseTarget(c.text);
        ASSERT_EQ(target.has_value(), c.valid) << c.text;
        if (target) {
            EXPECT_EQ(target->uid, c.uid) << c.text;
            EXPECT_EQ(target->label, c.label) << c.text;
        }
    }
}
