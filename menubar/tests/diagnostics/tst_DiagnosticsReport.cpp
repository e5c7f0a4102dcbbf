#include "service/DiagnosticsReport.h"

#include <QTest>

using namespace DiagnosticsReport;

namespace {
QString numberedLines(int first, int last) {
    QString text;
    for (int i = first; i <= last; ++i)
        text += QStringLiteral("line %1\n").arg(i);
    return text;
}
} // namespace

class TestDiagnosticsReport : public QObject {
    Q_OBJECT

private slots:
    void tailKeepsLastPieces_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<QString>("expected");
        // 250 lines and their final line feed are 251 pieces: lines 52 to 250 and the empty last one.
        QTest::newRow("250 lines ending in a line feed")
            << numberedLines(1, 250) << 200 << numberedLines(52, 250);
        QTest::newRow("no more pieces than kept") << QStringLiteral("a\nb") << 200 << QStringLiteral("a\nb");
        QTest::newRow("carriage return stays in its piece")
            << QStringLiteral("a\r\nb\r\nc") << 2 << QStringLiteral("b\r\nc");
        QTest::newRow("empty lines count") << QStringLiteral("a\n\n\n") << 2 << QStringLiteral("\n");
    }
    void tailKeepsLastPieces() {
        QFETCH(QString, text);
        QFETCH(int, pieces);
        QFETCH(QString, expected);
        QCOMPARE(tail(text, pieces), expected);
    }

    void systemLogNeedsTwoPieces_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("body");
        QTest::newRow("empty") << QString() << QStringLiteral("(no entries)");
        QTest::newRow("no line feed")
            << QStringLiteral("Filtering the log data") << QStringLiteral("(no entries)");
        QTest::newRow("one line feed")
            << QStringLiteral("-- No entries --\n") << QStringLiteral("-- No entries --\n");
        QTest::newRow("last 150 pieces") << numberedLines(1, 300) << numberedLines(152, 300);
    }
    void systemLogNeedsTwoPieces() {
        QFETCH(QString, output);
        QFETCH(QString, body);
        QCOMPARE(systemLogSection(QStringLiteral("com.astrelo.app"), output),
                 QStringLiteral("=== Unified system log (last 30m, subsystem: com.astrelo.app) ===\n") +
                     body);
    }

    void firewallTrimsOnlyTheState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("body");
        QTest::newRow("no rules") << QStringLiteral("\n Firewall is disabled. (State = 0)\n") << QString()
                                  << QStringLiteral("Global state: Firewall is disabled. (State = 0)");
        QTest::newRow("rules kept as given")
            << QStringLiteral("Firewall is enabled.\n") << QStringLiteral("  ALF: total number of apps = 1\n")
            << QStringLiteral(
                   "Global state: Firewall is enabled.\n\nApp rules:\n  ALF: total number of apps = 1\n");
        QTest::newRow("blank rules are not empty")
            << QString() << QStringLiteral("\n") << QStringLiteral("Global state: \n\nApp rules:\n\n");
    }
    void firewallTrimsOnlyTheState() {
        QFETCH(QString, state);
        QFETCH(QString, rules);
        QFETCH(QString, body);
        QCOMPARE(firewallSection(state, rules),
                 QStringLiteral("=== macOS Application Firewall ===\n") + body);
    }

    void plistEntriesSortedByCodePoint() {
        QVariantMap plist;
        plist.insert(QStringLiteral("Label"), QStringLiteral("com.astrelo.app"));
        plist.insert(QStringLiteral("RunAtLoad"), true);
        plist.insert(QStringLiteral("Nice"), qint64(-5));
        plist.insert(QStringLiteral("Text"), QStringLiteral("  spaced \"quoted\"\n"));
        // U+FF21 sorts before U+1F600 by code point, after it by UTF-16 unit.
        plist.insert(QStringLiteral("\U0001F600"), QStringLiteral("emoji"));
        plist.insert(QStringLiteral("\uFF21"), QStringLiteral("wide"));
        plist.insert(
            QStringLiteral("EnvironmentVariables"),
            QVariantMap{{QStringLiteral("PORT"), QStringLiteral("8080")}, {QStringLiteral("N"), qint64(1)}});
        plist.insert(QStringLiteral("ProgramArguments"), QVariantList{QStringLiteral("/a b/astrelo")});
        plist.insert(QStringLiteral("Empty"), QVariantList{});
        QCOMPARE(plistEntryLines(plist), QStringLiteral("Empty: ()\n"
                                                        "EnvironmentVariables: {\n"
                                                        "    N = 1;\n"
                                                        "    PORT = \"8080\";\n"
                                                        "}\n"
                                                        "Label: com.astrelo.app\n"
                                                        "Nice: -5\n"
                                                        "ProgramArguments: (\n"
                                                        "    \"/a b/astrelo\"\n"
                                                        ")\n"
                                                        "RunAtLoad: true\n"
                                                        "Text:   spaced \"quoted\"\n\n"
                                                        "\uFF21: wide\n"
                                                        "\U0001F600: emoji"));
        QCOMPARE(plistEntryLines({}), QString());
    }

    void tildeExpansion_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expanded");
        QTest::newRow("own home") << QStringLiteral("~/Library/Logs/x.log")
                                  << QStringLiteral("/h/me/Library/Logs/x.log");
        QTest::newRow("bare tilde") << QStringLiteral("~") << QStringLiteral("/h/me");
        QTest::newRow("absolute") << QStringLiteral("/var/log/x") << QStringLiteral("/var/log/x");
        QTest::newRow("tilde inside") << QStringLiteral("logs/~/x") << QStringLiteral("logs/~/x");
        QTest::newRow("another user") << QStringLiteral("~root/x") << QStringLiteral("/root/x");
        QTest::newRow("unknown user")
            << QStringLiteral("~no-such-user-here/x") << QStringLiteral("~no-such-user-here/x");
    }
    void tildeExpansion() {
        QFETCH(QString, path);
        QFETCH(QString, expanded);
        QCOMPARE(expandTilde(path, QStringLiteral("/h/me")), expanded);
    }

    void decodingKeepsATornFileReadable() {
        QCOMPARE(decodeText(QByteArray("ok \xC3\xA9\nhalf \xC3")), QStringLiteral("ok \u00E9\nhalf \uFFFD"));
        QCOMPARE(decodeText(QByteArray("\xFF\xFE"
                                       "a\0\n\0",
                                       6)),
                 QStringLiteral("a\n"));
        QCOMPARE(decodeText(QByteArray("\xEF\xBB\xBF")), QString());
    }
};

QTEST_GUILESS_MAIN(TestDiagnosticsReport)
#include "tst_DiagnosticsReport.moc"
