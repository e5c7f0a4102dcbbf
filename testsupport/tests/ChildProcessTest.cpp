/*
 * Tests running and spawning child programs through one shell helper and a temporary folder that
 * goes away with its scope. They cover reading both output streams at once without stalling,
 * killing at a time limit while keeping what was printed, and spawn failures carrying the errno
 * and the program name. They also check exit statuses by code or signal, bounded waits, signalling
 * only an unreaped child, killing and reaping on destruction, and a child's environment, folder,
 * session and redirections. Each parameterized suite names its cases by their `name` field.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>

using namespace astrelo::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Running through /bin/sh -c lets a test script use pipes, redirections, background jobs and $$.
Command shell(const std::string& script) {
    return {.program = "/bin/sh", .arguments = {"-c", script}};
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder made with mkdtemp and removed with everything in it when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is kept in a writable
        // string and read back once it succeeds.
        std::string pattern = (fs::temp_directory_path() / "child-process-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The error_code overload of remove_all keeps the destructor from throwing when removal
        // fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

} // namespace

// Far more than a pipe holds, on one stream while the other is still open: a reader that drains
// the streams one after the other waits on the empty one while the program waits on the full one.
struct Flood {
    const char* name;
    const char* script;
};

class RunFloods : public ::testing::TestWithParam<Flood> {};

TEST_P(RunFloods, BothStreamsWithoutStalling) {
    // 4 << 20 is 4194304, the count each script passes to head -c; tr turns those zero bytes into
    // 'o' on output and 'e' on error.
    constexpr size_t bytes = 4 << 20;
    // The 30s limit only bounds a stall: a deadlocked reader would end as timedOut with short
    // streams instead of hanging the test.
    Output result = run(shell(GetParam().script), 30s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{.code = 3}));
    EXPECT_EQ(result.out.size(), bytes);
    EXPECT_EQ(result.err.size(), bytes);
    EXPECT_EQ(result.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(result.err.find_first_not_of('e'), std::string::npos);
}

// Error stream first, output stream first, and both at once through a background job joined by
// wait; every order exits with 3.
INSTANTIATE_TEST_SUITE_P(
    Orders, RunFloods,
    ::testing::Values(
        Flood{"ErrorFirst",
              "head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o; exit 3"},
        Flood{"OutputFirst",
              "head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2; exit 3"},
        Flood{"Together",
              "head -c 4194304 /dev/zero | tr '\\0' e >&2 & head -c 4194304 /dev/zero | tr '\\0' o; "
              "wait; exit 3"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Run, KillsAProgramStillRunningAtItsLimitAndKeepsWhatItPrinted) {
    // exec turns the shell into sleep, so the program killed at 300ms is the very one that printed
    // both lines.
    Output result = run(shell("echo early; echo warning >&2; exec sleep 600"), 300ms);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{.signal = SIGKILL}));
    EXPECT_EQ(result.out, "early\n");
    EXPECT_EQ(result.err, "warning\n");
}

// The program has ended, but what it left behind still holds its output: the caller learns of it
// instead of being told all was read.
TEST(Run, ReportsOutputLeftOpenPastItsLimit) {
    // The shell prints its own pid and exits with 0 at once, while the background sleep inherits
    // its output and keeps that pipe open past the limit.
    Command command = shell("sleep 600 & echo $$");
    command.newSession = true; // the leftover stays in the group the program led
    Output result = run(command, 500ms);
    // In a new session the shell's pid is also its group id, so kill(-group) succeeding shows the
    // sleep still runs, and it also ends that leftover.
    pid_t group = std::atoi(result.out.c_str());
    ASSERT_GT(group, 0) << result.out;
    EXPECT_EQ(::kill(-group, SIGKILL), 0) << "the leftover still runs in the program's group";
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, ExitStatus{.code = 0}) << "the program itself ended well";
}

struct Unstartable {
    const char* name;
    Command command;
    int error;
};

// With a PATH of readable folders only: a folder on it that the user may not search (root's own,
// seen by another user) turns a missing name into EACCES, as execvp does.
class SpawnRefuses : public ::testing::TestWithParam<Unstartable> {
protected:
    // PATH is saved, or noted as unset, and replaced by a fixed list so a lookup by name sees only
    // those folders; TearDown puts back the old value or unsets PATH again.
    void SetUp() override {
        if (const char* path = std::getenv("PATH"))
            m_path = path;
        ::setenv("PATH", "/usr/bin:/bin", 1);
    }
    void TearDown() override {
        if (m_path)
            ::setenv("PATH", m_path->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> m_path;
};

TEST_P(SpawnRefuses, WithTheReasonAndTheProgram) {
    const auto& c = GetParam();
    try {
        ChildProcess child = spawn(c.command);
        FAIL() << "started as " << child.pid() << ", ended with " << child.wait();
    } catch (const std::system_error& error) {
        // The error must carry the expected errno and its message must contain the program as
        // given.
        EXPECT_EQ(error.code().value(), c.error) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.command.program), std::string::npos) << error.what();
    }
}

// Only the non-executable /etc/passwd expects EACCES; a missing program, a name not found on PATH,
// a missing working folder and an output file in a missing folder all expect ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnRefuses,
    ::testing::Values(
        Unstartable{"MissingProgram", {.program = "/nonexistent/astrelo-no-such-program"}, ENOENT},
        Unstartable{"NameNotOnPath", {.program = "astrelo-no-such-program"}, ENOENT},
        Unstartable{"NotExecutable", {.program = "/etc/passwd"}, EACCES},
        Unstartable{"MissingWorkingFolder",
                    {.program = "/bin/true", .workingDirectory = "/nonexistent/folder"},
                    ENOENT},
        Unstartable{"OutputFileInAMissingFolder",
                    {.program = "/bin/true", .output = Stream::file("/nonexistent/folder/out")},
                    ENOENT}),
    [](const auto& test) { return std::string(test.param.name); });

struct Ending {
    const char* name;
    const char* script;
    ExitStatus status;
};

class Endings : public ::testing::TestWithParam<Ending> {};

TEST_P(Endings, AreReportedAsTheyHappened) {
    ChildProcess child = spawn(shell(GetParam().script));
    // exitStatus after wait must repeat the status wait returned.
    EXPECT_EQ(child.wait(), GetParam().status);
    EXPECT_EQ(child.exitStatus(), GetParam().status);
    EXPECT_FALSE(child.running());
}

// Signal and Abort have the shell signal itself, so the status carries the signal and no code; 255
// is the highest exit code.
INSTANTIATE_TEST_SUITE_P(Cases, Endings,
                         ::testing::Values(Ending{"Success", "exit 0", {.code = 0}},
                                           Ending{"Failure", "exit 3", {.code = 3}},
                                           Ending{"HighCode", "exit 255", {.code = 255}},
                                           Ending{"Signal", "kill -TERM $$", {.signal = SIGTERM}},
                                           Ending{"Abort", "kill -ABRT $$", {.signal = SIGABRT}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ChildProcess, WaitsWithABoundAndSignalsOnlyWhileItIsOurs) {
    ChildProcess child = spawn({.program = "/bin/sleep", .arguments = {"600"}});
    // While sleep runs, a 100ms wait ends without a status.
    EXPECT_FALSE(child.waitFor(100ms));
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.waitFor(10s), (ExitStatus{.signal = SIGTERM}));
    // Once reaped, the pid may belong to another process, so signal refuses and returns false.
    EXPECT_FALSE(child.signal(SIGKILL)) << "its pid is no longer ours to signal";
    // A zero wait after the reap still returns the status that was recorded.
    EXPECT_EQ(child.waitFor(0ms), (ExitStatus{.signal = SIGTERM}));
}

TEST(ChildProcess, KillsAndReapsWhatItStillHoldsWhenItGoes) {
    pid_t pid = 0;
    {
        ChildProcess child = spawn({.program = "/bin/sleep", .arguments = {"600"}});
        pid = child.pid();
        // The move leaves one owner; at the end of the block the destructor must kill and reap the
        // sleep exactly once.
        ChildProcess moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
    }
    errno = 0;
    // waitpid failing with ECHILD shows the pid is no longer an unreaped child of this process.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "a child still ours: neither killed nor reaped";
    EXPECT_EQ(errno, ECHILD);
}

// Only the environment it is given, in the folder it is given, its own session, and its streams
// from and to the files named (output appended to what is there).
TEST(Spawn, ShapesTheChildAsTheCommandSays) {
    TemporaryFolder folder;
    fs::create_directory(folder.path() / "work");
    const auto input = folder.path() / "input";
    const auto output = folder.path() / "output";
    std::ofstream(input) << "from the file\n";
    // The output file starts with a line of its own, so the expected text shows the child's output
    // was appended.
    std::ofstream(output) << "before\n";
    ::setenv("ASTRELO_CHILD_PROCESS_TEST_PARENT_ONLY", "1", 1);
    // The parent-only variable prints as "unset" because the child gets only ONLY; field 6 of
    // /proc/$$/stat is the session id, equal to the pid in a new session; the error stream goes to
    // null, so "lost" appears nowhere.
    ChildProcess child = spawn({
        .program = "/bin/sh",
        .arguments = {"-c", "echo \"$ONLY|${ASTRELO_CHILD_PROCESS_TEST_PARENT_ONLY-unset}\"; pwd; read line; "
                            "echo \"$line\"; echo $$ $(cut -d' ' -f6 /proc/$$/stat); echo lost >&2"},
        .environment = std::map<std::string, std::string>{{"ONLY", "this"}},
        .workingDirectory = (folder.path() / "work").string(),
        .input = Stream::file(input.string()),
        .output = Stream::file(output.string()),
        .error = Stream::null(),
        .newSession = true,
    });
    ::unsetenv("ASTRELO_CHILD_PROCESS_TEST_PARENT_ONLY");
    // With output sent to a file there is no pipe to read, so no descriptor is returned.
    EXPECT_EQ(child.outputFd(), -1);
    ASSERT_EQ(child.waitFor(10s), ExitStatus{.code = 0});
    const std::string pid = std::to_string(child.pid());
    // The working folder is compared in canonical form, as a temporary path may run through a
    // symbolic link.
    EXPECT_EQ(readFile(output), "before\nthis|unset\n" + fs::canonical(folder.path() / "work").string() +
                                    "\nfrom the file\n" + pid + " " + pid + "\n");
}
