// The start-up decision as a table, and the build number read from a server program's package.json.
#include "OperationsFixture.h"
#include "service/ServicePolicy.h"

#include <QTest>
#include <sys/stat.h>

using ServicePolicy::LaunchDecision;
using ServicePolicy::LaunchState;

// Registering these types lets them serve as QTest data columns and be compared by QCOMPARE.
Q_DECLARE_METATYPE(ServicePolicy::LaunchState)
Q_DECLARE_METATYPE(ServicePolicy::LaunchDecision)

namespace {

// The old fixed install location; a move is only considered for an agent whose program path equals
// this string exactly.
const QString legacy = QStringLiteral("/Library/Astrelo/astrelo");
const QString shipped = QStringLiteral("/Applications/Astrelo.app/Contents/Helpers/astrelo");

// An installed agent whose run is already recorded for this companion build: the restart tests
// give nothing unless a row changes them.
LaunchState installed(std::optional<QString> bundled = shipped) {
    // Both build strings are "7", so the recorded build equals the app build and, without a
    // marker, the restart tests ask for nothing.
    LaunchState s;
    s.plistInstalled = true;
    s.bundledBinary = std::move(bundled);
    s.programPath = shipped;
    s.programExists = true;
    s.lastServiceBuild = QStringLiteral("7");
    s.appBuild = QStringLiteral("7");
    return s;
}

// An agent on the old install location, with the shipped program newer by build.
LaunchState onLegacy(qint64 programBuild = 5, qint64 bundledBuild = 7) {
    // With the defaults, program build 5 is below shipped build 7, so the decision is a move to
    // the shipped program.
    LaunchState s = installed();
    s.programPath = legacy;
    s.programBuild = programBuild;
    s.bundledBuild = bundledBuild;
    return s;
}

} // namespace

class LaunchDecisionTest : public QObject {
    Q_OBJECT

private slots:
    void decide_data() {
        QTest::addColumn<LaunchState>("state");
        QTest::addColumn<LaunchDecision>("expected");
        using D = LaunchDecision;
        auto row = [](const char* name, LaunchState s, D d) {
            QTest::newRow(name) << s << d;
        };

        // A default state has no plist and nothing shipped, so there is nothing to install or
        // restart.
        LaunchState none;
        row("no agent, no shipped program", none, D::nothing);
        LaunchState fresh;
        fresh.bundledBinary = shipped;
        row("no agent, shipped program: install", fresh, D::installBundled);
        // A user removal outweighs both the shipped program and the restart marker.
        LaunchState removed = fresh;
        removed.removedByUser = true;
        removed.restartMarker = true;
        row("no agent, removed by user, even with a marker", removed, D::nothing);

        // With no shipped program to install, a missing program leaves the decision to the restart
        // tests: equal builds give nothing, and the added marker gives a restart.
        LaunchState noShipped = installed(std::nullopt);
        noShipped.programExists = false;
        row("missing program and nothing shipped: restart tests (same build)", noShipped, D::nothing);
        noShipped.restartMarker = true;
        row("missing program and nothing shipped: restart tests (marker)", noShipped, D::restartAfterUpdate);

        // Program build 9 is newer than shipped build 7, yet the program is gone, so the shipped
        // program is installed anyway.
        LaunchState gone = onLegacy(9, 7);
        gone.programExists = false;
        row("program missing: install whatever the builds", gone, D::installBundled);

        LaunchState noPath = installed();
        noPath.programPath.reset();
        row("no program arguments: restart tests", noPath, D::nothing);
        // The program is older by build (1 against 7), but it is not at the legacy path, so it
        // stays where it is.
        LaunchState chosen = installed();
        chosen.programPath = QStringLiteral("/opt/mine/astrelo");
        chosen.programBuild = 1;
        chosen.bundledBuild = 7;
        row("a program elsewhere with an older build is not moved", chosen, D::nothing);
        // A move needs a shipped program that differs from the legacy one; here they are the same
        // path.
        LaunchState legacyOnly = onLegacy();
        legacyOnly.bundledBinary = legacy;
        row("the shipped program is the legacy one: restart tests", legacyOnly, D::nothing);
        // Without both builds there is nothing to compare, so there is no move.
        LaunchState noBundledBuild = onLegacy();
        noBundledBuild.bundledBuild.reset();
        row("legacy, shipped build unknown: restart tests", noBundledBuild, D::nothing);
        LaunchState noProgramBuild = onLegacy();
        noProgramBuild.programBuild.reset();
        row("legacy, its build unknown: restart tests", noProgramBuild, D::nothing);
        row("legacy 5, shipped 7: move", onLegacy(5, 7), D::moveToBundled);
        LaunchState moveWithMarker = onLegacy(5, 7);
        moveWithMarker.restartMarker = true;
        row("a move wins over the marker", moveWithMarker, D::moveToBundled);
        // -1 < 0 holds only in a signed comparison; converted to unsigned, -1 would become the
        // largest value and the row would give nothing.
        row("legacy -1, shipped 0: signed comparison moves", onLegacy(-1, 0), D::moveToBundled);
        row("legacy 7, shipped 7: restart tests", onLegacy(7, 7), D::nothing);
        row("legacy 8, shipped 7: restart tests", onLegacy(8, 7), D::nothing);
        LaunchState legacyOtherPath = onLegacy();
        // This path differs from the legacy one only in the case of its last letter, so it does
        // not count as legacy.
        legacyOtherPath.programPath = QStringLiteral("/Library/Astrelo/Astrelo");
        row("paths compare with their letter case", legacyOtherPath, D::nothing);

        LaunchState marker = installed();
        marker.restartMarker = true;
        row("restart tests: marker", marker, D::restartAfterUpdate);
        LaunchState neverRecorded = installed();
        neverRecorded.lastServiceBuild.reset();
        row("restart tests: no build recorded yet", neverRecorded, D::restartAfterUpdate);
        LaunchState newBuild = installed();
        newBuild.appBuild = QStringLiteral("8");
        row("restart tests: another companion build", newBuild, D::restartAfterUpdate);
        LaunchState caseDiffers = installed();
        // "7a" and "7A" are different strings, so the build counts as changed.
        caseDiffers.lastServiceBuild = QStringLiteral("7a");
        caseDiffers.appBuild = QStringLiteral("7A");
        row("restart tests: builds compare with their letter case", caseDiffers, D::restartAfterUpdate);
        // An empty recorded build is still recorded: "" equals "", so nothing happens, unlike the
        // reset optional two rows up, which restarts.
        LaunchState emptyBuild = installed();
        emptyBuild.lastServiceBuild = QString();
        emptyBuild.appBuild = QString();
        row("restart tests: an empty build recorded and running", emptyBuild, D::nothing);

        // What launchd runs decides, not only the file.
        const QString olderCopy = QStringLiteral("/Users/me/Old/Astrelo.app/Contents/Helpers/astrelo");
        // The loaded job runs another app folder's copy while this app ships its own; with both
        // builds unknown, the running copy is replaced.
        LaunchState beside = installed();
        beside.bundledInApp = true;
        beside.programPath = olderCopy;
        beside.loadedProgram = olderCopy;
        row("another app copy's server runs: moved", beside, D::moveToBundled);
        // Build 9 is newer than the shipped build 7, so the running copy stays.
        LaunchState besideNewer = beside;
        besideNewer.programBuild = 9;
        besideNewer.bundledBuild = 7;
        row("another app copy's newer server runs: kept", besideNewer, D::nothing);
        LaunchState chosenBeside = beside;
        chosenBeside.programPath = QStringLiteral("/opt/astrelo/astrelo");
        chosenBeside.loadedProgram = chosenBeside.programPath;
        row("a program the user chose runs: kept", chosenBeside, D::nothing);
        // Without a program shipped inside this app, the other copy is not moved.
        LaunchState legacyFolderOnly = beside;
        legacyFolderOnly.bundledInApp = false;
        row("only the legacy program found: not a move", legacyFolderOnly, D::nothing);
        // The loaded program matches the file, but the loaded port 8080 differs from the file's
        // 8090, so the agent is reloaded.
        LaunchState portDiffers = installed();
        portDiffers.loadedProgram = shipped;
        portDiffers.loadedPort = 8080;
        portDiffers.filePort = 8090;
        row("the loaded job runs another port than the file: reloaded", portDiffers, D::reloadAgent);
        LaunchState programDiffers = installed();
        programDiffers.loadedProgram = QStringLiteral("/opt/elsewhere/astrelo");
        row("the loaded job runs another program than the file: reloaded", programDiffers, D::reloadAgent);
        // Both ports are now 8080 and the programs match, so nothing is done.
        LaunchState same = portDiffers;
        same.filePort = 8080;
        row("the loaded job runs what the file names", same, D::nothing);
    }
    void decide() {
        QFETCH(LaunchState, state);
        QFETCH(LaunchDecision, expected);
        QCOMPARE(ServicePolicy::decide(state), expected);
    }

    // Rows with present false carry an expected value of 0, which is never compared.
    void readBuildNumber_data() {
        QTest::addColumn<QByteArray>("json"); // empty: no package.json at all
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("whole number")
            << QByteArray(R"({"name":"astrelo","buildNumber":12})") << true << qint64(12);
        QTest::newRow("12.0 is whole") << QByteArray(R"({"buildNumber":12.0})") << true << qint64(12);
        // 1e3 is read as the whole number 1000, like 12.0 is read as 12.
        QTest::newRow("exponent form") << QByteArray(R"({"buildNumber":1e3})") << true << qint64(1000);
        QTest::newRow("negative") << QByteArray(R"({"buildNumber":-3})") << true << qint64(-3);
        // The largest qint64 is accepted; one more, in the next row, is rejected instead of
        // wrapping.
        QTest::newRow("largest") << QByteArray(R"({"buildNumber":9223372036854775807})") << true
                                 << std::numeric_limits<qint64>::max();
        QTest::newRow("beyond 64 bits")
            << QByteArray(R"({"buildNumber":9223372036854775808})") << false << qint64(0);
        QTest::newRow("fraction") << QByteArray(R"({"buildNumber":12.5})") << false << qint64(0);
        QTest::newRow("text") << QByteArray(R"({"buildNumber":"12"})") << false << qint64(0);
        QTest::newRow("boolean") << QByteArray(R"({"buildNumber":true})") << false << qint64(0);
        QTest::newRow("null") << QByteArray(R"({"buildNumber":null})") << false << qint64(0);
        QTest::newRow("missing") << QByteArray(R"({"version":"1.0.0"})") << false << qint64(0);
        QTest::newRow("root is an array") << QByteArray(R"([{"buildNumber":12}])") << false << qint64(0);
        QTest::newRow("not JSON") << QByteArray("buildNumber=12") << false << qint64(0);
        QTest::newRow("no file") << QByteArray() << false << qint64(0);
        // The program's folder is wherever the agent's plist says: its package.json may be anything.
        QTest::newRow("a FIFO, not waited on") << QByteArray("<fifo>") << false << qint64(0);
        // 2 << 20 adds 2,097,152 spaces, so valid JSON at the front is still rejected because the
        // file passes the 1 MiB size.
        QTest::newRow("past 1 MiB") << QByteArray(R"({"buildNumber":12})") + QByteArray(2 << 20, ' ') << false
                                    << qint64(0);
    }
    void readBuildNumber() {
        QFETCH(QByteArray, json);
        QFETCH(bool, present);
        QFETCH(qint64, expected);
        QTemporaryDir dir;
        // readBuildNumber takes the program's path; the package.json it reads is written into the
        // same folder as the program.
        OperationsFixture::writeFile(dir.filePath(QStringLiteral("astrelo")), "#!/bin/sh\n", true);
        // The sentinel value creates a pipe, an empty value writes no file, and any other value is
        // written as the file's contents.
        if (json == "<fifo>")
            QCOMPARE(
                ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("package.json"))).constData(), 0600),
                0);
        else if (!json.isEmpty())
            OperationsFixture::writeFile(dir.filePath(QStringLiteral("package.json")), json);
        const std::optional<qint64> build =
            ServicePolicy::readBuildNumber(dir.filePath(QStringLiteral("astrelo")));
        // The presence of a build number is checked first; the number itself is compared only when
        // one is expected.
        QCOMPARE(build.has_value(), present);
        if (present)
            QCOMPARE(*build, expected);
    }
};

QTEST_GUILESS_MAIN(LaunchDecisionTest)
#include "tst_LaunchDecision.moc"
