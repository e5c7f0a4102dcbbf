#include "platform/LogTail.h"
#include "service/DiagnosticsReport.h"

#include <QFile>
#include <QTemporaryDir>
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

    // Read from its end, a log gives the same tail as read whole, as long as it is under the cap.
    void logTailFromTheEnd_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray lines = numberedLines(1, 250).toUtf8();
        QTest::newRow("250 lines ending in a line feed") << lines;
        QTest::newRow("without the final line feed") << lines.chopped(1);
        QTest::newRow("exactly 200 line feeds") << numberedLines(1, 200).toUtf8();
        QTest::newRow("199 line feeds") << numberedLines(1, 199).toUtf8();
        QTest::newRow("carriage returns") << QByteArray("a\r\n").repeated(300);
        QTest::newRow("empty lines") << QByteArray(500, '\n');
        QTest::newRow("torn character before a line feed") << QByteArray("x\xC3\n").repeated(300);
        QTest::newRow("UTF-8 byte-order mark") << "\xEF\xBB\xBF" + lines;
        QTest::newRow("UTF-16 byte-order mark")
            << QByteArray("\xFF\xFE") +
                   QByteArray(reinterpret_cast<const char*>(numberedLines(1, 250).utf16()),
                              numberedLines(1, 250).size() * 2);
        QTest::newRow("lines over several blocks") << QByteArray(1000, 'y').append('\n').repeated(220);
        QTest::newRow("empty") << QByteArray();
    }
    void logTailFromTheEnd() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("log")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const std::optional<QByteArray> read = readLogTail(file.fileName());
        QVERIFY(read);
        QVERIFY(read->size() <= bytes.size());
        QCOMPARE(tail(decodeText(*read), logTailPieces), tail(decodeText(bytes), logTailPieces));
    }

    // Past the cap the last 256 KiB are read, starting on a whole character.
    void logTailStopsAtTheCap() {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("log")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x" + QByteArray("\xC3\xA9").repeated(300 * 1024)); // no line feed
        file.close();
        const std::optional<QByteArray> read = readLogTail(file.fileName());
        QVERIFY(read);
        QCOMPARE(read->size(), 256 * 1024);
        QCOMPARE(decodeText(*read), QString(128 * 1024, QChar(0xE9)));
        QCOMPARE(capLines(decodeText(*read), logLineLimit),
                 QString(logLineLimit, QChar(0xE9)) + QChar(0x2026));
    }

    void longLinesAreCut_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString ellipsis(QChar(0x2026));
        QTest::newRow("short lines unchanged")
            << QStringLiteral("ab\r\ncd\n") << QStringLiteral("ab\r\ncd\n");
        QTest::newRow("exactly the limit") << QStringLiteral("abcd") << QStringLiteral("abcd");
        QTest::newRow("each long line")
            << QStringLiteral("abcdef\nxy\n123456")
            << QStringLiteral("abcd") + ellipsis + QStringLiteral("\nxy\n1234") + ellipsis;
        QTest::newRow("no half character")
            << QStringLiteral("abc\U0001F600z") << QStringLiteral("abc") + ellipsis;
    }
    void longLinesAreCut() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(capLines(text, 4), expected);
    }

    // Secret values are replaced in launchctl print's environment blocks; everything else stays.
    void printedSecretsAreRedacted_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("expected");
        QTest::newRow("environment blocks")
            << QStringLiteral(
                   "gui/501/com.astrelo.app = {\n\tdefault environment = {\n\t\tPATH => /usr/bin\n\t}\n\n"
                   "\tenvironment = {\n\t\tAPI_TOKEN => abc\n\t\tDATA_DIR => /d\n\t\tdb_Password => p w\n"
                   "\t\tPORT => 8080\n\t\tSTRIPE_KEY => \n\t}\n\tstate = running\n}\n")
            << QStringLiteral(
                   "gui/501/com.astrelo.app = {\n\tdefault environment = {\n\t\tPATH => /usr/bin\n\t}\n\n"
                   "\tenvironment = {\n\t\tAPI_TOKEN => <redacted>\n\t\tDATA_DIR => /d\n"
                   "\t\tdb_Password => <redacted>\n\t\tPORT => 8080\n\t\tSTRIPE_KEY => <redacted>\n\t}\n"
                   "\tstate = running\n}\n");
        QTest::newRow("a value over several lines")
            << QStringLiteral(
                   "\tinherited environment = {\n\t\tPRIVATE_PEM => -----BEGIN\n\t\tmiddle\nend-----\n"
                   "\t\tSECRETARY => x => y\n\t\tHOME => /h\n\t\tmore\n\t}\r\n")
            << QStringLiteral("\tinherited environment = {\n\t\tPRIVATE_PEM => <redacted>\n"
                              "\t\tSECRETARY => <redacted>\n\t\tHOME => /h\n\t\tmore\n\t}\r\n");
        QTest::newRow("outside environment blocks")
            << QStringLiteral("\tSECRET => kept\n\tendpoints = {\n\t\tTOKEN => kept\n\t}")
            << QStringLiteral("\tSECRET => kept\n\tendpoints = {\n\t\tTOKEN => kept\n\t}");
    }
    void printedSecretsAreRedacted() {
        QFETCH(QString, output);
        QFETCH(QString, expected);
        QCOMPARE(agentPrintSection(output), QStringLiteral("=== launchctl print ===\n") + expected);
    }

    void plistSecretsAreRedacted() {
        const QVariantMap plist{
            {QStringLiteral("EnvironmentVariables"),
             QVariantMap{{QStringLiteral("PORT"), QStringLiteral("8080")},
                         {QStringLiteral("api_key"), QStringLiteral("k")},
                         {QStringLiteral("DB_PASSWD"), qint64(1234)},
                         {QStringLiteral("SESSION_SECRET"), QVariantList{QStringLiteral("s")}}}},
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("TOKEN"), QStringLiteral("not an environment variable")},
        };
        QCOMPARE(plistSection(QStringLiteral("/p.plist"), plist),
                 QStringLiteral("=== Plist (/p.plist) ===\n"
                                "EnvironmentVariables: {\n"
                                "    DB_PASSWD = <redacted>;\n"
                                "    PORT = \"8080\";\n"
                                "    SESSION_SECRET = <redacted>;\n"
                                "    api_key = <redacted>;\n"
                                "}\n"
                                "Label: com.astrelo.app\n"
                                "TOKEN: not an environment variable"));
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
