/*
 * Tests the agent property list in three layers. The first is ServicePolicy::buildAgentPlist,
 * which merges an existing document with the keys the companion sets. The second is AgentPlist's
 * readers and writer on real files under a TestEnvironment home. The third is round trips through
 * files written by Python's plistlib and checked by the same script. build() sends a map through
 * XML and a parsed Document, so the policy sees what a file would give, and fromDefaults is the
 * full dictionary expected when nothing usable exists. The writer tests check which folders are
 * made, in what order, and that a failed write leaves the old file's bytes in place.
 */
#include "service/AgentPlist.h"

#include "CoreFixture.h"
#include "FileSizeLimit.h"
#include "QtPrinters.h"
#include "platform/PlatformError.h"
#include "service/ServiceParts.h"
#include "service/ServicePolicy.h"
#include "service/ServiceState.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

// Fixed paths under a made-up home, so build() results can be compared without touching the file
// system.
const QString program = QStringLiteral("/Apps/Astrelo.app/Contents/Helpers/astrelo");
const QString defaultData = QStringLiteral("/home/u/Library/Application Support/Astrelo");
const QString logs = QStringLiteral("/home/u/Library/Logs/Astrelo");

// Runs the policy as the writer would: an optional map becomes a parsed XML document, and the
// result comes back as a map. An empty optional means no file, and an empty map means a file
// holding an empty dictionary; both must give the defaults.
QVariantMap build(const std::optional<QVariantMap>& existing) {
    std::optional<PropertyList::Document> document;
    if (existing)
        document = PropertyList::Document::parse(PropertyList::toXml(*existing).value());
    return ServicePolicy::buildAgentPlist(document, QStringLiteral("com.astrelo.app"), program, defaultData,
                                          logs, ServicePolicy::runtimeOptionDefaults())
        .toVariant()
        .toMap();
}

QVariantMap environmentOf(const QVariantMap& plist) {
    return plist.value(QStringLiteral("EnvironmentVariables")).toMap();
}

// Everything the policy fills in. The port is the text "8080", DATA_DIR and WorkingDirectory are
// both the default data folder, KeepAlive restarts only on a crash, and both log files sit in the
// log folder.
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
    // From the user's file the policy overrides Label, ProgramArguments (dropping extra arguments
    // such as --debug), NODE_ENV and both log paths. WorkingDirectory follows the file's DATA_DIR.
    // RunAtLoad, KeepAlive, ThrottleInterval, PORT, TZ and the user's own ASTRELO_RUNTIME_OPTIONS
    // all stay.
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

// A value that is no text does not cost the others their place: the user's PORT and DATA_DIR above
// all stay, and so does the odd value (launchd passes text entries on and leaves the others out).
// A PORT or DATA_DIR that is no text counts as missing. An environment that is no dictionary
// starts over.
TEST(BuildAgentPlist, EnvironmentKeepsEveryTextEntry) {
    const QVariantMap mixed{{QStringLiteral("PORT"), QStringLiteral("9000")},
                            {QStringLiteral("DATA_DIR"), QStringLiteral("/srv/astro")},
                            {QStringLiteral("TZ"), QStringLiteral("UTC")},
                            {QStringLiteral("DEBUG"), true},
                            {QStringLiteral("LIMITS"), QVariantMap{{QStringLiteral("files"), qint64(10)}}}};
    // NODE_ENV and ASTRELO_RUNTIME_OPTIONS are added because they are missing, while DEBUG and
    // LIMITS stay with their own types.
    QVariantMap mixedBuilt = mixed;
    mixedBuilt.insert(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    mixedBuilt.insert(QStringLiteral("ASTRELO_RUNTIME_OPTIONS"), QStringLiteral("--openssl-legacy-provider"));

    const QVariantMap typedPortAndData{{QStringLiteral("PORT"), qint64(9000)},
                                       {QStringLiteral("DATA_DIR"), false},
                                       {QStringLiteral("TZ"), QStringLiteral("UTC")}};
    // PORT and DATA_DIR of the wrong type get the default texts, and TZ survives beside them.
    QVariantMap typedBuilt = environmentOf(fromDefaults());
    typedBuilt.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));

    struct Case {
        const char* name;
        QVariant environment;
        QVariantMap built;
        QString workingDirectory;
    };
    // A text in place of the dictionary is replaced whole by the default environment.
    const Case cases[] = {
        {"one value of each other type", mixed, mixedBuilt, QStringLiteral("/srv/astro")},
        {"PORT and DATA_DIR not text", typedPortAndData, typedBuilt, defaultData},
        {"no dictionary", QStringLiteral("PORT=9000"), environmentOf(fromDefaults()), defaultData},
    };
    for (const Case& c : cases) {
        const QVariantMap built = build(QVariantMap{{QStringLiteral("EnvironmentVariables"), c.environment}});
        EXPECT_EQ(environmentOf(built), c.built) << c.name;
        // WorkingDirectory follows DATA_DIR only when DATA_DIR is text; otherwise it is the
        // default folder.
        EXPECT_EQ(built.value(QStringLiteral("WorkingDirectory")), QVariant(c.workingDirectory)) << c.name;
    }
}

// The readers, each with its fallback, on files as they are now.
TEST(AgentPlistReaders, FallBack) {
    const auto xml = [](const QVariant& plist) {
        return *PropertyList::toXml(plist);
    };
    const auto port = [&](const QVariant& value) {
        return xml(withEnvironment({{QStringLiteral("PORT"), value}}));
    };
    struct Case {
        const char* name;
        QByteArray file; // null: no file at all
        qint64 port;
        std::optional<QString> dataDir;
        bool runAtLoad;
    };
    const std::optional<QString> none;
    // The same rows as the controller's reader test, here on AgentPlist alone.
    const Case cases[] = {
        {"no file", QByteArray(), 8080, none, true},
        {"not a property list", QByteArray("PORT=9000"), 8080, none, true},
        {"root is an array", xml(QVariantList{1}), 8080, none, true},
        {"port 8081", port(QStringLiteral("8081")), 8081, none, true},
        {"port +8081", port(QStringLiteral("+8081")), 8081, none, true},
        {"port with a space", port(QStringLiteral(" 8081")), 8080, none, true},
        {"port 80a", port(QStringLiteral("80a")), 8080, none, true},
        {"port -5, no range check", port(QStringLiteral("-5")), -5, none, true},
        {"port empty", port(QString()), 8080, none, true},
        {"port sign alone", port(QStringLiteral("-")), 8080, none, true},
        {"port overflow", port(QStringLiteral("9223372036854775808")), 8080, none, true},
        {"port lowest", port(QStringLiteral("-9223372036854775808")), std::numeric_limits<qint64>::min(),
         none, true},
        {"port as integer", port(qint64(8081)), 8080, none, true},
        {"environment not a dictionary",
         xml(QVariantMap{{QStringLiteral("EnvironmentVariables"), QStringLiteral("PORT=1")}}), 8080, none,
         true},
        {"empty data folder is kept", xml(withEnvironment({{QStringLiteral("DATA_DIR"), QString()}})), 8080,
         QString(), true},
        {"mixed environment still read",
         xml(withEnvironment({{QStringLiteral("DATA_DIR"), QStringLiteral("/d")},
                              {QStringLiteral("PORT"), QStringLiteral("9000")},
                              {QStringLiteral("X"), qint64(1)}})),
         9000, QStringLiteral("/d"), true},
        {"RunAtLoad false", xml(QVariantMap{{QStringLiteral("RunAtLoad"), false}}), 8080, none, false},
        {"RunAtLoad as text false", xml(QVariantMap{{QStringLiteral("RunAtLoad"), QStringLiteral("false")}}),
         8080, none, true},
    };
    for (const Case& c : cases) {
        TestEnvironment env;
        // A null file means none is written; a non-null one is written even when it holds bytes
        // that do not parse.
        if (!c.file.isNull())
            writeBytes(agentPlistPathIn(env.home), c.file);
        const AgentPlist plist(env.home);
        EXPECT_EQ(plist.readAgentPort(), c.port) << c.name;
        EXPECT_EQ(plist.readAgentDataDir(), c.dataDir) << c.name;
        // dataFolder() gives the file's DATA_DIR, even an empty one, and the default only when
        // there is none.
        EXPECT_EQ(plist.dataFolder(), c.dataDir.value_or(plist.defaultDataDir())) << c.name;
        EXPECT_EQ(plist.readRunAtLoad(), c.runAtLoad) << c.name;
    }
}

TEST(AgentPlistReaders, ReadTheFileAnewEachTime) {
    TestEnvironment env;
    const AgentPlist plist(env.home);
    // exists() and the port both reflect the file as it is at the time of each call.
    EXPECT_FALSE(plist.exists());
    EXPECT_EQ(plist.readAgentPort(), 8080);
    writeAgentPlistIn(env.home, withEnvironment({{QStringLiteral("PORT"), QStringLiteral("9100")}}));
    EXPECT_TRUE(plist.exists());
    EXPECT_EQ(plist.readAgentPort(), 9100);
}

TEST(AgentPlistReaders, PathsUnderTheHomeFolder) {
    // Each path is derived from the home folder alone, so nothing on disk is needed.
    const AgentPlist plist(QStringLiteral("/home/u"));
    EXPECT_EQ(plist.agentPlistPath(), QStringLiteral("/home/u/Library/LaunchAgents/com.astrelo.app.plist"));
    EXPECT_EQ(plist.launchAgentsDir(), QStringLiteral("/home/u/Library/LaunchAgents"));
    EXPECT_EQ(plist.agentLogDir(), logs);
    EXPECT_EQ(plist.defaultDataDir(), defaultData);
}

// ProgramArguments only as a list of texts; StandardErrorPath only as a text.
TEST(AgentPlistReaders, ProgramAndErrorLog) {
    TestEnvironment env;
    const AgentPlist plist(env.home);
    // With no file there are no program arguments, and the error log falls back to stderr.log in
    // the log folder.
    EXPECT_EQ(plist.programArguments(), std::nullopt);
    EXPECT_EQ(plist.standardErrorPath(), plist.agentLogDir() + QStringLiteral("/stderr.log"));
    writeAgentPlistIn(env.home,
                      {{QStringLiteral("ProgramArguments"), QVariantList{program, QStringLiteral("-v")}},
                       {QStringLiteral("StandardErrorPath"), QStringLiteral("/var/log/astrelo.err")}});
    EXPECT_EQ(plist.programArguments(), (QStringList{program, QStringLiteral("-v")}));
    EXPECT_EQ(plist.standardErrorPath(), QStringLiteral("/var/log/astrelo.err"));
    // One non-text element makes the whole ProgramArguments unreadable, and a number for
    // StandardErrorPath falls back to the default path.
    writeAgentPlistIn(env.home, {{QStringLiteral("ProgramArguments"), QVariantList{program, qint64(1)}},
                                 {QStringLiteral("StandardErrorPath"), qint64(2)}});
    EXPECT_EQ(plist.programArguments(), std::nullopt);
    EXPECT_EQ(plist.standardErrorPath(), plist.agentLogDir() + QStringLiteral("/stderr.log"));
}

// Gives each test a fresh home. logDir and dataDir restate the paths the writer should use, so a
// change in AgentPlist's path rules shows up here.
class AgentPlistWriter : public ::testing::Test {
protected:
    QString logDir() const { return env.home + QStringLiteral("/Library/Logs/Astrelo"); }
    QString dataDir() const { return env.home + QStringLiteral("/Library/Application Support/Astrelo"); }
    QString plistPath() const { return agentPlistPathIn(env.home); }
    std::optional<QVariantMap> written() const { return PropertyList::readDictionaryFile(plistPath()); }

    TestEnvironment env;
    // Built from env.home, so env must be declared before it: members are initialised in
    // declaration order.
    AgentPlist plist{env.home};
};

TEST_F(AgentPlistWriter, WritesXmlAndCreatesTheFolders) {
    plist.writeAgentPlist(program);
    QFile file(plistPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The writer produces XML, not binary, when no value needs binary.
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

// A DATA_DIR elsewhere becomes WorkingDirectory and its folder is created. A file that does not
// parse is replaced by the defaults instead of stopping the writer.
TEST_F(AgentPlistWriter, KeepsTheExistingDataFolderAndReplacesABrokenFile) {
    const QString own = env.dir.path() + QStringLiteral("/elsewhere/data");
    writeAgentPlistIn(env.home, withEnvironment({{QStringLiteral("DATA_DIR"), own}}));
    plist.writeAgentPlist(program);
    EXPECT_EQ(written()->value(QStringLiteral("WorkingDirectory")), QVariant(own));
    EXPECT_TRUE(QFileInfo(own).isDir());

    writeBytes(plistPath(), "{ not a plist");
    plist.writeAgentPlist(program);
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
    // Blocking /Library/Logs stops the writer before anything is made. Blocking Application
    // Support lets the log folder be made first. In both cases the file's old bytes stay.
    for (const Case& c : {Case{QStringLiteral("/Library/Logs"), false, false},
                          Case{QStringLiteral("/Library/Application Support"), true, false}}) {
        TestEnvironment fresh;
        const QString old = QStringLiteral("old");
        writeBytes(agentPlistPathIn(fresh.home), old.toUtf8());
        // A plain file at this path makes the creation of any folder below it fail.
        writeBytes(fresh.home + c.blocked, "x");
        const AgentPlist writer(fresh.home);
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
    {
        // The limit is held only inside this block. The writer must throw, and the file read
        // afterwards must equal the one before.
        FileSizeLimit limit(64);
        EXPECT_THROW(plist.writeAgentPlist(program), PlatformError);
    }
    EXPECT_EQ(written(), before);
}

TEST_F(AgentPlistWriter, ReportsALaunchAgentsFolderThatCannotBeMade) {
    // LaunchAgents is made last, after the data folder. The error must name the folder that
    // failed, and the data folder made before it stays.
    writeBytes(env.home + QStringLiteral("/Library/LaunchAgents"), "x");
    try {
        plist.writeAgentPlist(program);
        FAIL() << "no error";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("LaunchAgents"))) << error.what();
    }
    EXPECT_TRUE(QFileInfo(dataDir()).isDir());
}

// Agent files written by another program (Python's plistlib), in each encoding it writes, holding
// every property-list type: each of the companion's rewrites changes only the keys it sets, and
// Python, reading the result back, finds every other value with its type and value unchanged.
class ForeignAgentPlist : public ::testing::Test {
protected:
    // The QProcess calls below run under a QCoreApplication. A function-local static one is made
    // only when none exists yet, and it lives until the program ends.
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "core_agent_plist";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }

    // Runs the fixture script; its printed lines, or a note when it could not run.
    static QString python(const QStringList& arguments, int* status) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(PYTHON3),
                      QStringList{QStringLiteral(PLIST_FIXTURES_SCRIPT)} + arguments);
        // A script that does not finish within 60000 ms, or that crashes, reports status -1.
        // Output and errors are merged, so a failing script's messages reach the assertion text.
        if (!process.waitForFinished(60000)) {
            *status = -1;
            return QStringLiteral("python3 did not run: ") + process.errorString();
        }
        *status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return QString::fromUtf8(process.readAll());
    }

    // The file another writer made, put in the agent's place; no job is loaded, so that the
    // operations only write the file.
    bool placeAsAgent(const QString& original) {
        const QString plistPath = agentPlistPathIn(env.home);
        QFile::remove(plistPath);
        QDir().mkpath(QFileInfo(plistPath).absolutePath());
        // The runner's default for "list" is the not-found answer that stands for an unknown
        // service.
        env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("Could not find service"), 113});
        return QFile::copy(original, plistPath);
    }

    TestEnvironment env;
};

// Every value read back unchanged, each in the encoding it may take: XML, unless XML cannot carry a
// value of a binary file (control characters, a date's fraction of a second), which then stays
// binary. "odd" values are those XML writers get wrong: dates before year 1000, -0.0, and carriage
// returns, which a conforming XML reader turns into line feeds unless they are written as references.
TEST_F(ForeignAgentPlist, KeysTheCompanionDoesNotSetStayExactly) {
    const QString plistPath = agentPlistPathIn(env.home);
    const QString original = env.dir.path() + QStringLiteral("/original.plist");
    const QString ownData = env.dir.path() + QStringLiteral("/own data");
    struct Fixture {
        QString encoding;
        QString values;
        QString written; // the encoding of the rewritten file
    };
    // Binary input with ordinary values is rewritten as XML, while binary input with odd values
    // stays binary; "written" tells the check script which encoding to expect.
    const Fixture fixtures[] = {
        {QStringLiteral("xml"), QStringLiteral("every"), QStringLiteral("xml")},
        {QStringLiteral("binary"), QStringLiteral("every"), QStringLiteral("xml")},
        {QStringLiteral("xml-bom"), QStringLiteral("every"), QStringLiteral("xml")},
        {QStringLiteral("xml"), QStringLiteral("odd"), QStringLiteral("xml")},
        {QStringLiteral("binary"), QStringLiteral("odd"), QStringLiteral("binary")},
    };
    for (const Fixture& fixture : fixtures) {
        // Each of three operations runs on a fresh copy of the fixture: a full install, a port
        // change to 9100, and turning start at login on.
        for (const QString& operation :
             {QStringLiteral("install"), QStringLiteral("port"), QStringLiteral("start-at-login")}) {
            const std::string where =
                (fixture.encoding + u' ' + fixture.values + u' ' + operation).toStdString();
            int status = 0;
            const QString written = python(
                {QStringLiteral("write"), original, fixture.encoding, ownData, fixture.values}, &status);
            ASSERT_EQ(status, 0) << where << ": " << written.toStdString();
            ASSERT_TRUE(placeAsAgent(original));
            ServiceState state(env.defaults);
            ServiceParts parts(state, env.make());
            parts.loadAgentState();
            if (operation == QLatin1String("install"))
                parts.plist.writeAgentPlist(program);
            else if (operation == QLatin1String("port"))
                QCoro::waitFor(parts.control.changePort(9100));
            else
                QCoro::waitFor(parts.setup.setStartAtLogin(true));
            EXPECT_EQ(state.lastError(), QString()) << where;

            // The check gets the operation's name, so it knows which keys may differ, and the
            // encoding the rewrite should have.
            const QString report =
                python({QStringLiteral("check"), original, plistPath, operation, fixture.written}, &status);
            EXPECT_EQ(status, 0) << where << ":\n" << report.toStdString();

            // What the operation sets, read back through the companion's own readers.
            EXPECT_EQ(parts.plist.readAgentDataDir(), ownData) << where;
            // The fixture's port is 9000 and its RunAtLoad is off. Only the port operation changes
            // the one, and only start-at-login turns the other on.
            EXPECT_EQ(parts.plist.readAgentPort(), operation == QLatin1String("port") ? 9100 : 9000) << where;
            EXPECT_EQ(parts.plist.readRunAtLoad(), operation == QLatin1String("start-at-login")) << where;
            const QVariantMap plist = PropertyList::readDictionaryFile(plistPath).value_or(QVariantMap());
            if (operation == QLatin1String("install")) {
                EXPECT_EQ(plist.value(QStringLiteral("ProgramArguments")), QVariant(QVariantList{program}))
                    << where;
                EXPECT_EQ(plist.value(QStringLiteral("WorkingDirectory")), QVariant(ownData)) << where;
                EXPECT_EQ(environmentOf(plist).value(QStringLiteral("NODE_ENV")),
                          QVariant(QStringLiteral("production")))
                    << where;
            }
        }
    }
}

// A text with a NUL character (which a binary file can hold) has no form that the companion's
// writers carry, XML or binary: each change is refused with the reason, and the file stays as it
// was, byte for byte.
TEST_F(ForeignAgentPlist, AValueNoWriterCarriesRefusesTheChange) {
    const QString plistPath = agentPlistPathIn(env.home);
    const QString original = env.dir.path() + QStringLiteral("/original.plist");
    const QString ownData = env.dir.path() + QStringLiteral("/own data");
    int status = 0;
    const QString written =
        python({QStringLiteral("write"), original, QStringLiteral("binary"), ownData, QStringLiteral("nul")},
               &status);
    ASSERT_EQ(status, 0) << written.toStdString();
    const auto bytesOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray before = bytesOf(original);
    ASSERT_FALSE(before.isEmpty());
    // The phrase that each refusal's message must contain.
    const QString reason = QStringLiteral("was left as it was");

    for (const QString& operation :
         {QStringLiteral("install"), QStringLiteral("port"), QStringLiteral("start-at-login")}) {
        const std::string where = operation.toStdString();
        ASSERT_TRUE(placeAsAgent(original));
        ServiceState state(env.defaults);
        ServiceParts parts(state, env.make());
        parts.loadAgentState();
        // install throws the error to its caller. The port and start-at-login operations instead
        // leave it in the state's last error.
        if (operation == QLatin1String("install")) {
            try {
                parts.plist.writeAgentPlist(program);
                ADD_FAILURE() << where << ": written";
            } catch (const PlatformError& error) {
                EXPECT_TRUE(error.localizedDescription().contains(reason)) << where << ": " << error.what();
            }
        } else {
            if (operation == QLatin1String("port"))
                QCoro::waitFor(parts.control.changePort(9100));
            else
                QCoro::waitFor(parts.setup.setStartAtLogin(true));
            EXPECT_TRUE(state.lastError().contains(reason))
                << where << ": " << state.lastError().toStdString();
            if (operation == QLatin1String("start-at-login")) {
                // Start at login was asked for but not written, so the switch stays off, as the
                // file says.
                EXPECT_EQ(state.startAtLogin(), false) << where << ": the switch shows what the file says";
            }
        }
        // Equal byte for byte: no rewrite happened, not even one with the same values, and the
        // port is still the file's 9000.
        EXPECT_EQ(bytesOf(plistPath), before) << where;
        EXPECT_EQ(parts.plist.readAgentPort(), 9000) << where;
    }
}

} // namespace
