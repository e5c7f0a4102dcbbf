// What the tests stand on: the environment a test changes is as it was again once the test's
// environment has gone, and a temporary folder is never made under "/".
#include "QtPrinters.h"
#include "ScopedEnvironment.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

std::optional<QByteArray> variable(const char* name) {
    return qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
}

} // namespace

TEST(ScopedEnvironment, PutsBackEachVariableAsItWasBeforeItsFirstChange) {
    ScopedEnvironment outer;
    outer.set("ASTRELO_TEST_SET", "before");
    outer.unset("ASTRELO_TEST_UNSET");
    {
        ScopedEnvironment inner;
        inner.set("ASTRELO_TEST_SET", "one");
        inner.set("ASTRELO_TEST_SET", "two");
        inner.unset("ASTRELO_TEST_SET");
        inner.set("ASTRELO_TEST_UNSET", "now set");
        inner.set("ASTRELO_TEST_EMPTY", "");
        EXPECT_EQ(variable("ASTRELO_TEST_SET"), std::nullopt);
        EXPECT_EQ(variable("ASTRELO_TEST_UNSET"), QByteArray("now set"));
    }
    EXPECT_EQ(variable("ASTRELO_TEST_SET"), QByteArray("before"));
    EXPECT_EQ(variable("ASTRELO_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(variable("ASTRELO_TEST_EMPTY"), std::nullopt);
}

// One test environment after another, as the test functions of one program make them: each gets
// a temporary folder of its own in the system's, and the variables are the program's again after.
TEST(TestEnvironment, PutsBackWhatItChanged) {
    const char* names[] = {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
    std::vector<std::optional<QByteArray>> before;
    for (const char* name : names)
        before.push_back(variable(name));
    const QString systemTemp = QDir::tempPath();
    for (int round = 0; round < 2; ++round) {
        {
            TestEnvironment env;
            ASSERT_TRUE(env.dir.isValid());
            EXPECT_EQ(QFileInfo(env.dir.path()).path(), systemTemp) << round;
            EXPECT_EQ(qgetenv("HOME"), env.home.toUtf8());
            EXPECT_EQ(QDir::tempPath(), env.dir.path() + QStringLiteral("/tmp"));
            env.variables.set("XDG_CONFIG_HOME", "/changed/by/the/test");
        }
        for (size_t i = 0; i < std::size(names); ++i)
            EXPECT_EQ(variable(names[i]), before[i]) << names[i] << " in round " << round;
    }
}

TEST(TestEnvironmentDeathTest, RefusesATemporaryFolderThatNamesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnvironment variables;
    variables.set("TMPDIR", "/no/such/folder/for/astrelo");
    EXPECT_DEATH({ TestEnvironment env; }, "TMPDIR \\(/no/such/folder/for/astrelo\\) names no folder");
}
