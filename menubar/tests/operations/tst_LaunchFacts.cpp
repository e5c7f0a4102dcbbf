// The launch facts: the shipped server program, the restart marker and the gathered state.
#include "OperationsFixture.h"

#include <QTest>

using ServicePolicy::LaunchState;

// Each slot builds its own OperationsFixture, so every check starts from an empty temporary tree
// and fresh defaults.
class LaunchFactsTest : public QObject {
    Q_OBJECT

private slots:
    // Walks the search order one file at a time. With nothing present there is no result. An
    // executable in the legacy folder is found next. Then a non-executable file and a folder are
    // skipped. An executable in the helpers folder beats the legacy one, and the name "astrelo"
    // beats "server".
    void findBundledServer() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        const LaunchFacts& c = p.facts;
        // The legacy location sits under the fixture's temporary directory, so no real home folder
        // is read.
        const QString legacyDir = f.env.dir.path() + QStringLiteral("/Library/Astrelo");
        // Neither folder has a candidate yet, so the search finds nothing.
        QCOMPARE(c.findBundledServer(), std::nullopt);

        // The last argument of writeFile sets the execute permission; the false below leaves it
        // off.
        OperationsFixture::writeFile(legacyDir + QStringLiteral("/AstreloServer"), "x", true);
        QCOMPARE(c.findBundledServer(), legacyDir + QStringLiteral("/AstreloServer"));

        // Not executable, or a folder: not a program; the legacy folder still answers.
        OperationsFixture::writeFile(f.helpersDir() + QStringLiteral("/astrelo-server"), "x", false);
        // A folder carrying the preferred name must not count as a program.
        QDir().mkpath(f.helpersDir() + QStringLiteral("/astrelo"));
        // Both helper entries above fail the program test, so the search falls through to the
        // legacy folder.
        QCOMPARE(c.findBundledServer(), legacyDir + QStringLiteral("/AstreloServer"));

        // The app folder wins over the legacy one, and "astrelo" over the other names.
        OperationsFixture::writeFile(f.helpersDir() + QStringLiteral("/server"), "x", true);
        QCOMPARE(c.findBundledServer(), f.helpersDir() + QStringLiteral("/server"));
        // The folder has to go before a file of the same name can take its place.
        QDir(f.helpersDir() + QStringLiteral("/astrelo")).removeRecursively();
        OperationsFixture::writeFile(f.helpersDir() + QStringLiteral("/astrelo"), "x", true);
        QCOMPARE(c.findBundledServer(), f.helpersDir() + QStringLiteral("/astrelo"));
    }

    // A present marker is reported once and deleted, so a second call says false. A folder marker,
    // even one with contents, counts too and is removed whole. When the agent plist sets DATA_DIR,
    // that directory is searched instead of the default one.
    void consumeRestartMarker() {
        OperationsFixture f;
        ServiceParts& p = f.make();
        const LaunchFacts& c = p.facts;
        const QString marker = f.defaultDataDir() + QStringLiteral("/updates/service-restart-pending");
        // No marker file exists yet, so there is nothing to consume.
        QVERIFY(!c.consumeRestartMarker());

        OperationsFixture::writeFile(marker, QByteArray());
        QVERIFY(c.consumeRestartMarker());
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!c.consumeRestartMarker()); // counts once

        // A marker made as a non-empty folder checks that removal is recursive.
        QDir().mkpath(marker + QStringLiteral("/inner"));
        QVERIFY(c.consumeRestartMarker());
        QVERIFY(!QFileInfo::exists(marker));

        // The agent's DATA_DIR is where the marker is looked for.
        const QString other = f.env.dir.path() + QStringLiteral("/data");
        QVariantMap plist = OperationsFixture::agentPlist(QStringLiteral("/x"));
        // The agent's environment carries its own data directory next to the port.
        plist[QStringLiteral("EnvironmentVariables")] = QVariantMap{
            {QStringLiteral("PORT"), QStringLiteral("8080")}, {QStringLiteral("DATA_DIR"), other}};
        f.writePlist(plist);
        // Markers now exist in both places; only the one under DATA_DIR may be taken.
        OperationsFixture::writeFile(marker, QByteArray());
        OperationsFixture::writeFile(other + QStringLiteral("/updates/service-restart-pending"),
                                     QByteArray());
        QVERIFY(c.consumeRestartMarker());
        // The default-directory marker survives, which shows it was not consulted.
        QVERIFY(QFileInfo::exists(marker));
        QVERIFY(!QFileInfo::exists(other + QStringLiteral("/updates/service-restart-pending")));
    }

    // A start-up run happens first, against an agent whose program does not exist, and records the
    // app build. The files are then replaced, so the gathered state reflects what is on disk at
    // the moment of the call.
    void gatherLaunchState() {
        OperationsFixture f;
        // The bundle's Info.plist supplies the app build, "42".
        f.writeFile(
            f.appDir() + QStringLiteral("/Contents/Info.plist"),
            PropertyList::toXml(QVariantMap{{QStringLiteral("CFBundleVersion"), QStringLiteral("42")}})
                .value());
        f.writePlist(OperationsFixture::agentPlist(QStringLiteral("/nowhere/astrelo")));
        f.defaults->setBool(LaunchFacts::serviceRemovedByUserKey, true);
        // reconcile() performs the start-up run and returns the parts, whose facts object is used
        // below.
        ServiceParts& p = f.reconcile();
        const LaunchFacts& c = p.facts;

        // Shipped program with its build, an agent whose program has build 3 beside it.
        const QString program = f.env.dir.path() + QStringLiteral("/opt/astrelo");
        OperationsFixture::writeFile(program, "x", true);
        // Builds are read from the package.json beside each program: 3 for the agent's program and
        // 4 for the bundled one.
        OperationsFixture::writeFile(f.env.dir.path() + QStringLiteral("/opt/package.json"),
                                     R"({"buildNumber":3})");
        OperationsFixture::writeFile(f.helpersDir() + QStringLiteral("/astrelo"), "x", true);
        OperationsFixture::writeFile(f.helpersDir() + QStringLiteral("/package.json"),
                                     R"({"buildNumber":4})");
        // The agent now points at the real program, replacing the plist the start-up run saw.
        f.writePlist(OperationsFixture::agentPlist(program));
        OperationsFixture::writeFile(f.defaultDataDir() + QStringLiteral("/updates/service-restart-pending"),
                                     "");
        // The flag is set again after the start-up run, so the clearing checked below comes from
        // this gather.
        f.defaults->setBool(LaunchFacts::serviceRemovedByUserKey, true);

        // Whether the plist is installed comes from ServiceState, not from the facts.
        LaunchState s = c.gatherLaunchState(p.state.isPlistInstalled());
        QVERIFY(s.plistInstalled);
        QVERIFY(!s.removedByUser); // an existing agent clears the flag
        QVERIFY(!f.defaults->boolForKey(LaunchFacts::serviceRemovedByUserKey));
        QCOMPARE(s.bundledBinary, f.helpersDir() + QStringLiteral("/astrelo"));
        QCOMPARE(s.programPath, program);
        QVERIFY(s.programExists);
        QCOMPARE(s.programBuild, qint64(3));
        QCOMPARE(s.bundledBuild, qint64(4));
        // The marker was written after the start-up run, so this gather is the first to see it.
        QVERIFY(s.restartMarker);
        QCOMPARE(s.lastServiceBuild, QStringLiteral("42")); // recorded by the start-up run
        QCOMPARE(s.appBuild, QStringLiteral("42"));

        // A program without execute permission does not exist; arguments of another type or an
        // empty list give no program at all, which counts as existing.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        s = c.gatherLaunchState(p.state.isPlistInstalled());
        QVERIFY(!s.programExists);
        // The previous gather consumed the marker, so it is gone now.
        QVERIFY(!s.restartMarker);
        // The three cases are an empty list, a list whose first item is not a string, and a bare
        // string instead of a list.
        for (const QVariant& arguments :
             {QVariant(QVariantList()), QVariant(QVariantList{42}), QVariant(program)}) {
            QVariantMap plist = OperationsFixture::agentPlist(program);
            plist[QStringLiteral("ProgramArguments")] = arguments;
            f.writePlist(plist);
            s = c.gatherLaunchState(p.state.isPlistInstalled());
            QCOMPARE(s.programPath, std::nullopt);
            // Without a program path there is nothing to miss, so the program counts as existing.
            QVERIFY(s.programExists);
            QCOMPARE(s.programBuild, std::nullopt);
        }
    }
};

QTEST_GUILESS_MAIN(LaunchFactsTest)
#include "tst_LaunchFacts.moc"
