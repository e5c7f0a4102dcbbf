/*
 * Runs table-driven QtTest cases against three free functions from PanelTexts.h: statusLine,
 * versionText and parsePortCommit. Each `_data` slot fills a table whose rows QtTest feeds one at
 * a time to the slot of the same name without the suffix, which fetches the columns by name.
 * statusLine takes a callable for the port, and the test counts its calls so that the port lookup
 * is checked for laziness as well as for its result.
 */
#include "panel/PanelTexts.h"

#include <QTest>

class PanelTextsTest : public QObject {
    Q_OBJECT
private slots:
    void statusLineFollowsTheFirstMatchingRow_data();
    void statusLineFollowsTheFirstMatchingRow();
    void versionTextStandsInForMissingEntries_data();
    void versionTextStandsInForMissingEntries();
    void portCommit_data();
    void portCommit();
};

void PanelTextsTest::statusLineFollowsTheFirstMatchingRow_data() {
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("working");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("color");
    QTest::addColumn<int>("portReads");
    // Colors are kept as plain ints, so the table column and QCOMPARE work on numbers rather than
    // the enum.
    const int orange = int(StatusColor::orange), tertiary = int(StatusColor::tertiary),
              green = int(StatusColor::green);
    QTest::newRow("installing") << false << true << false << "Installing…" << orange << 0;
    // The rows follow the order in which statusLine tests its conditions. While not installed,
    // working wins, so a set running flag still reads "Installing…".
    QTest::newRow("installing, flagged running") << false << true << true << "Installing…" << orange << 0;
    // Not installed and not working reads "Not installed", even when running is set.
    QTest::newRow("not installed") << false << false << true << "Not installed" << orange << 0;
    // Once installed, working beats running.
    QTest::newRow("working while running") << true << true << true << "Working..." << orange << 0;
    QTest::newRow("stopped") << true << false << false << "Stopped" << tertiary << 0;
    // This is the only row whose text needs the port, so it is the only one expecting one read.
    QTest::newRow("running") << true << false << true << "Running on port 8081" << green << 1;
}

void PanelTextsTest::statusLineFollowsTheFirstMatchingRow() {
    QFETCH(bool, installed);
    QFETCH(bool, working);
    QFETCH(bool, running);
    QFETCH(QString, text);
    QFETCH(int, color);
    QFETCH(int, portReads);
    int reads = 0;
    // The callable counts each call and always answers 8081, so the "running" row expects "Running
    // on port 8081" with reads at 1.
    const StatusLine line = statusLine(installed, working, running, [&reads] {
        ++reads;
        return qint64(8081);
    });
    QCOMPARE(line.text, text);
    QCOMPARE(int(line.color), color);
    // The property list is read only for the running text.
    QCOMPARE(reads, portReads);
}

void PanelTextsTest::versionTextStandsInForMissingEntries_data() {
    QTest::addColumn<std::optional<QString>>("shortVersion");
    QTest::addColumn<std::optional<QString>>("build");
    QTest::addColumn<QString>("text");
    QTest::newRow("both") << std::optional<QString>("1.4.2") << std::optional<QString>("57") << "v1.4.2 (57)";
    // Each missing entry becomes "?" on its own. For example, "1.4.2" without a build gives
    // "v1.4.2 (?)".
    QTest::newRow("no build") << std::optional<QString>("1.4.2") << std::optional<QString>() << "v1.4.2 (?)";
    QTest::newRow("neither") << std::optional<QString>() << std::optional<QString>() << "v? (?)";
}

void PanelTextsTest::versionTextStandsInForMissingEntries() {
    QFETCH(std::optional<QString>, shortVersion);
    QFETCH(std::optional<QString>, build);
    QFETCH(QString, text);
    QCOMPARE(versionText(shortVersion, build), text);
}

void PanelTextsTest::portCommit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("port"); // 0: rejected
    // Accepted input is ASCII digits with at most one leading plus, giving a value from 1 to
    // 65535. Every rejected row expects 0.
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("above range") << "65536" << qint64(0);
    QTest::newRow("negative") << "-1" << qint64(0);
    QTest::newRow("sign alone") << "+" << qint64(0);
    QTest::newRow("minus alone") << "-" << qint64(0);
    QTest::newRow("leading space") << " 8081" << qint64(0);
    QTest::newRow("trailing space") << "8081 " << qint64(0);
    QTest::newRow("letter inside") << "80a1" << qint64(0);
    QTest::newRow("twenty digits") << "12345678901234567890" << qint64(0);
    // This is one past the largest qint64, so an overflowing parse must be rejected instead of
    // wrapping into range.
    QTest::newRow("just past int64") << "9223372036854775808" << qint64(0);
    QTest::newRow("just past -int64") << "-9223372036854775809" << qint64(0);
    QTest::newRow("grouped") << "8,081" << qint64(0);
    QTest::newRow("two signs") << "+-8081" << qint64(0);
    QTest::newRow("other digit forms") << QString::fromUtf8("٨٠٨١") << qint64(0);
    QTest::newRow("fullwidth digits") << QString::fromUtf8("８０８１") << qint64(0);
    QTest::newRow("lowest") << "1" << qint64(1);
    QTest::newRow("highest") << "65535" << qint64(65535);
    QTest::newRow("plus sign") << "+8081" << qint64(8081);
    // Leading zeros do not count against the value. Even 28 characters still yield 8081.
    QTest::newRow("leading zero") << "08081" << qint64(8081);
    QTest::newRow("many leading zeros") << "0000000000000000000000008081" << qint64(8081);
}

void PanelTextsTest::portCommit() {
    QFETCH(QString, text);
    QFETCH(qint64, port);
    // value_or(0) folds a rejection (nullopt) into the table's 0.
    const std::optional<qint64> parsed = parsePortCommit(text);
    QCOMPARE(parsed.value_or(0), port);
}

// Runs under a QCoreApplication; no widget is needed for these pure text functions.
QTEST_GUILESS_MAIN(PanelTextsTest)
#include "tst_PanelTexts.moc"
