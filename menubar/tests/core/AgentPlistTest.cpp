#include "CoreFixture.h"
#include "FileSizeLimit.h"
#include "QtPrinters.h"
#include "platform/PlatformError.h"
#include "service/ServicePolicy.h"

#include <gtest/gtest.h>

namespace {

const QString program = QStringLiteral("/Apps/Astrelo.app/Contents/Helpers/astrelo");
const QString defaultData = QStringLiteral("/home/u/Library/Application Support/Astrelo");
const QString logs = QStringLiteral("/home/u/Library/Logs/Astrelo");

QVariantMap build(const std::optional<QVariantMap>& existing) {
    return ServicePolicy::buildAgentPlist(existing, QStringLiteral("com.astrelo.app"), program, defaultData,
                                          logs, ServicePolicy::runtimeOptionDefaults());
}

QVariantMap environmentOf(const QVariantMap& plist) {
    return plist.value(QStringLiteral("EnvironmentVariables")).toMap();
}

QVariantMap fromDefaults() {
    return {
        {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
        {QStringLiteral("ProgramArguments"), QVariantList{program}},
        {QStringLiteral("WorkingDirectory"), defaultData},
        {QStringLiteral("EnvironmentVariables"),
         QVariantMap{
             {QStringLiteral("NODE_ENV"), QStringLiteral("production")},
             {QStringLiteral("PORT"), QStringLiteral("8080")},
             {QStringLiteral("DATA_DIR"), defaultData},
             {QStringLiteral("ASTRELO_RUNTIME_OPTIONS"), QStringLiteral("--openssl-legacy-provider")}}},
        {QStringLiteral("RunAtLoad"), true},
        {QStringLiteral("KeepAlive"), QVariantMap{{QStringLiteral("Crashed"), true}}},
        {QStringLiteral("StandardOutPath"), logs + QStringLiteral("/stdout.log")},
        {QStringLiteral("StandardErrorPath"), logs + QStringLiteral("/stderr.log")},
    };
}

TEST(BuildAgentPlist, FromNothing) {
    EXPECT_EQ(build(std::nullopt), fromDefaults());
    EXPECT_EQ(build(QVariantMap()), fromDefaults());
}

TEST(BuildAgentPlist, KeepsTheFilesOwnSettings) {
    const QVariantMap existing{
        {QStringLiteral("Label"), QStringLiteral("old.label")},
        {QStringLiteral("ProgramArguments"),
         QVariantList{QStringLiteral("/old/astrelo"), QStringLiteral("--debug")}},
        {QStringLiteral("WorkingDirectory"), QStringLiteral("/old/work")},
        {QStringLiteral("EnvironmentVariables"),
         QVariantMap{{QStringLiteral("PORT"), QStringLiteral("9000")},
                     {QStringLiteral("DATA_DIR"), QStringLiteral("/srv/astro")},
                     {QStringLiteral("NODE_ENV"), QStringLiteral("development")},
                     {QStringLiteral("ASTRELO_RUNTIME_OPTIONS"), QStringLiteral("--max-old-space-size=512")},
                     {QStringLiteral("TZ"), QStringLiteral("UTC")}}},
        {QStringLiteral("RunAtLoad"), false},
        {QStringLiteral("KeepAlive"), false},
        {QStringLiteral("ThrottleInterval"), qint64(30)},
        {QStringLiteral("StandardOutPath"), QStringLiteral("/tmp/out.log")},
    };
    QVariantMap expected = existing;
    expected.insert(QStringLiteral("Label"), QStringLiteral("com.astrelo.app"));
    expected.insert(QStringLiteral("ProgramArguments"), QVariantList{program});
    expected.insert(QStringLiteral("WorkingDirectory"), QStringLiteral("/srv/astro"));
    QVariantMap environment = environmentOf(existing);
    environment.insert(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    expected.insert(QStringLiteral("EnvironmentVariables"), environment);
    expected.insert(QStringLiteral("StandardOutPath"), logs + QStringLiteral("/stdout.log"));
    expected.insert(QStringLiteral("StandardErrorPath"), logs + QStringLiteral("/stderr.log"));
    EXPECT_EQ(build(existing), expected);
}

TEST(BuildAgentPlist, EnvironmentWithAnyNonTextValueStartsOver) {
    for (const QVariant& environment :
         {QVariant(QVariantMap{{QStringLiteral("PORT"), QStringLiteral("9000")},
                               {QStringLiteral("DATA_DIR"), QStringLiteral("/srv/astro")},
                               {QStringLiteral("DEBUG"), true}}),
          QVariant(QStringLiteral("PORT=9000"))}) {
        const QVariantMap built = build(QVariantMap{{QStringLiteral("EnvironmentVariables"), environment}});
        EXPECT_EQ(environmentOf(built), environmentOf(fromDefaults()));
        EXPECT_EQ(built.value(QStringLiteral("WorkingDirectory")), QVariant(defaultData));
    }
}

class AgentPlistWriter : public ::testing::Test {
protected:
    ServiceController& controller() {
        if (!m_controller)
            m_controller = std::make_unique<ServiceController>(env.make());
        return *m_controller;
    }
    QString logDir() const { return env.home + QStringLiteral("/Library/Logs/Astrelo"); }
    QString dataDir() const { return env.home + QStringLiteral("/Library/Application Support/Astrelo"); }
    QString plistPath() const { return agentPlistPathIn(env.home); }
    std::optional<QVariantMap> written() const { return PropertyList::readDictionaryFile(plistPath()); }

    TestEnvironment env;
    std::unique_ptr<ServiceController> m_controller;
};

TEST_F(AgentPlistWriter, WritesXmlAndCreatesTheFolders) {
    controller().writeAgentPlist(program);
    QFile file(plistPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("<?xml"));
    QVariantMap expected = fromDefaults();
    expected.insert(QStringLiteral("WorkingDirectory"), dataDir());
    QVariantMap environment = environmentOf(expected);
    environment.insert(QStringLiteral("DATA_DIR"), dataDir());
    expected.insert(QStringLiteral("EnvironmentVariables"), environment);
    expected.insert(QStringLiteral("StandardOutPath"), logDir() + QStringLiteral("/stdout.log"));
    expected.insert(QStringLiteral("StandardErrorPath"), logDir() + QStringLiteral("/stderr.log"));
    EXPECT_EQ(written(), expected);
    EXPECT_TRUE(QFileInfo(logDir()).isDir());
    EXPECT_TRUE(QFileInfo(dataDir()).isDir());
}

TEST_F(AgentPlistWriter, KeepsTheExistingDataFolderAndReplacesABrokenFile) {
    const QString own = env.dir.path() + QStringLiteral("/elsewhere/data");
    writeAgentPlistIn(env.home, withEnvironment({{QStringLiteral("DATA_DIR"), own}}));
    controller().writeAgentPlist(program);
    EXPECT_EQ(written()->value(QStringLiteral("WorkingDirectory")), QVariant(own));
    EXPECT_TRUE(QFileInfo(own).isDir());

    writeBytes(plistPath(), "{ not a plist");
    controller().writeAgentPlist(program);
    EXPECT_EQ(written()->value(QStringLiteral("WorkingDirectory")), QVariant(dataDir()));
}

// Each folder is created before the file is touched, in order: logs, data, LaunchAgents. A folder
// that cannot be made stops the writer there, with the old file as it was.
TEST_F(AgentPlistWriter, StopsAtTheFirstFolderThatCannotBeMade) {
    struct Case {
        QString blocked; // a plain file where this folder's parent should be
        bool logsMade;
        bool dataMade;
    };
    for (const Case& c : {Case{QStringLiteral("/Library/Logs"), false, false},
                          Case{QStringLiteral("/Library/Application Support"), true, false}}) {
        TestEnvironment fresh;
        const QString old = QStringLiteral("old");
        writeBytes(agentPlistPathIn(fresh.home), old.toUtf8());
        writeBytes(fresh.home + c.blocked, "x");
        ServiceController writer(fresh.make());
        EXPECT_THROW(writer.writeAgentPlist(program), PlatformError) << c.blocked.toStdString();
        EXPECT_EQ(QFileInfo(writer.agentLogDir()).isDir(), c.logsMade) << c.blocked.toStdString();
        EXPECT_EQ(QFileInfo(writer.defaultDataDir()).isDir(), c.dataMade) << c.blocked.toStdString();
        QFile file(agentPlistPathIn(fresh.home));
        file.open(QIODevice::ReadOnly);
        EXPECT_EQ(file.readAll(), old.toUtf8()) << c.blocked.toStdString();
    }
}

// The agent is the service's only definition: a write cut short (here by a file-size limit, as by
// a full disk) must leave the old file whole instead of a truncated one.
TEST_F(AgentPlistWriter, AWriteCutShortKeepsTheOldFile) {
    writeAgentPlistIn(env.home, withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9000")}}));
    const std::optional<QVariantMap> before = written();
    ASSERT_TRUE(before);
    controller();
    {
        FileSizeLimit limit(64);
        EXPECT_THROW(controller().writeAgentPlist(program), PlatformError);
    }
    EXPECT_EQ(written(), before);
}

TEST_F(AgentPlistWriter, ReportsALaunchAgentsFolderThatCannotBeMade) {
    writeBytes(env.home + QStringLiteral("/Library/LaunchAgents"), "x");
    try {
        controller().writeAgentPlist(program);
        FAIL() << "no error";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("LaunchAgents"))) << error.what();
    }
    EXPECT_TRUE(QFileInfo(dataDir()).isDir());
}

} // namespace
