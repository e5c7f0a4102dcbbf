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
        // A value's own lone braces, at any indentation, do not end the block: the variables after
        // it are still read as variables.
        QTest::newRow("pretty-printed JSON value before a secret")
            << QStringLiteral("s = {\n\tenvironment = {\n\t\tCONFIG => {\n  \"a\": {\n\t\"b\": 1\n\t}\n}\n"
                              "\t\tSESSION_COOKIE => c-1\n\t\tPORT => 1\n\t}\n\n\tdomain = gui/501\n}\n")
            << QStringLiteral("s = {\n\tenvironment = {\n\t\tCONFIG => {\n  \"a\": {\n\t\"b\": 1\n\t}\n}\n"
                              "\t\tSESSION_COOKIE => <redacted>\n\t\tPORT => 1\n\t}\n\n\tdomain = gui/501\n}\n");
        QTest::newRow("secret JSON value ends the last block")
            << QStringLiteral("s = {\n\tenvironment = {\n\t\tCREDENTIALS => {\n\t\"k\": {\n\t\t\"p\": \"s-1\"\n"
                              "\t}\n}\n\t}\n}\n")
            << QStringLiteral("s = {\n\tenvironment = {\n\t\tCREDENTIALS => <redacted>\n\t}\n}\n");
        QTest::newRow("arguments and other lines")
            << QStringLiteral("\tprogram = /a/astrelo\n\targuments = {\n\t\t/a/astrelo\n\t\t--db-password=p w\n"
                              "\t\t--api-token=t\n\t\t--verbose=2\n\t\t--url=https://u:p@h/x\n\t}\n\n"
                              "\tstdout path = /l/stdout.log\n")
            << QStringLiteral("\tprogram = /a/astrelo\n\targuments = {\n\t\t/a/astrelo\n"
                              "\t\t--db-password=<redacted>\n\t\t--api-token=<redacted>\n\t\t--verbose=2\n"
                              "\t\t--url=https://u:<redacted>@h/x\n\t}\n\n\tstdout path = /l/stdout.log\n");
    }
    void printedSecretsAreRedacted() {
        QFETCH(QString, output);
        QFETCH(QString, expected);
        QCOMPARE(agentPrintSection(output), QStringLiteral("=== launchctl print ===\n") + expected);
    }

    // One variable among others in launchctl print's environment and in the property list: what
    // each shows of it. `hidden` must appear nowhere in either.
    void secretValues_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown"); // <redacted> for the whole value
        QTest::addColumn<QString>("hidden");
        const QString whole = QStringLiteral("<redacted>");
        QTest::newRow("URL password") << "DATABASE_URL"
                                      << "postgres://u:pass-1@h/db"
                                      << "postgres://u:<redacted>@h/db"
                                      << "pass-1";
        QTest::newRow("URL password without a user") << "REDIS_URL"
                                                     << "redis://:pass-2@cache:6379/0"
                                                     << "redis://:<redacted>@cache:6379/0"
                                                     << "pass-2";
        QTest::newRow("proxy password") << "HTTP_PROXY"
                                        << "http://me:p%40ss-3@proxy:3128"
                                        << "http://me:<redacted>@proxy:3128"
                                        << "ss-3";
        QTest::newRow("password holding @") << "UPSTREAM"
                                            << "https://u:p@ss-4@h/x?y=a@b"
                                            << "https://u:<redacted>@h/x?y=a@b"
                                            << "ss-4";
        QTest::newRow("URL among words") << "NOTE"
                                         << "see amqp://guest:pass-5@mq and ftp://ftp.example/x"
                                         << "see amqp://guest:<redacted>@mq and ftp://ftp.example/x"
                                         << "pass-5";
        QTest::newRow("user alone is kept") << "GIT_REMOTE"
                                            << "https://me@host/repo.git"
                                            << "https://me@host/repo.git"
                                            << "";
        QTest::newRow("option in a value") << "NODE_OPTIONS"
                                           << "--max-old-space-size=4096 --db-password=pass-6 --x"
                                           << "--max-old-space-size=4096 --db-password=<redacted> --x"
                                           << "pass-6";
        for (const char* name : {"SENTRY_DSN", "AUTH", "CREDENTIALS", "JWT", "SESSION_COOKIE", "SMTP_PASS",
                                 "GITHUB_PAT", "githubPat", "PAT", "MYSQL_PWD", "OAUTH_CLIENT", "api_key"})
            QTest::newRow(name) << name << "https://public@o1.example/1" << whole << "public@";
        for (const char* name : {"PATH", "PATTERN", "PORT", "DATA_DIR", "NODE_ENV", "SPATIAL"})
            QTest::newRow(name) << name << "plain" << "plain" << "";
    }
    void secretValues() {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        QFETCH(QString, hidden);
        const QString printed = agentPrintSection(
            QStringLiteral("s = {\n\tenvironment = {\n\t\tA_FIRST => 1\n\t\t%1 => %2\n\t\tZZ => 2\n\t}\n}\n")
                .arg(name, value));
        QVERIFY2(printed.contains(QStringLiteral("\n\t\t%1 => %2\n").arg(name, shown)), qPrintable(printed));
        QVERIFY2(printed.contains(QStringLiteral("\n\t\tA_FIRST => 1\n\t\t")), qPrintable(printed));
        QVERIFY2(printed.contains(QStringLiteral("\n\t\tZZ => 2\n\t}\n}\n")), qPrintable(printed));

        const QVariantMap plist{
            {QStringLiteral("EnvironmentVariables"), QVariantMap{{name, value}}},
            {QStringLiteral("ProgramArguments"), QVariantList{QStringLiteral("/a/astrelo"), value}},
        };
        const QString listed = plistSection(QStringLiteral("/p.plist"), plist);
        const QString quotedShown = shown == u"<redacted>" ? shown : u'"' + shown + u'"';
        QVERIFY2(listed.contains(QStringLiteral("\n    %1 = %2;\n").arg(name, quotedShown)), qPrintable(listed));
        if (!hidden.isEmpty()) {
            QVERIFY2(!printed.contains(hidden), qPrintable(printed));
            // As an argument the value is shown as any value would be, whatever the variable's name.
            QVERIFY2(!listed.contains(hidden) || shown == u"<redacted>", qPrintable(listed));
        }
    }

    void plistSecretsAreRedacted() {
        const QVariantMap plist{
            {QStringLiteral("EnvironmentVariables"),
             QVariantMap{{QStringLiteral("PORT"), QStringLiteral("8080")},
                         {QStringLiteral("api_key"), QStringLiteral("k")},
                         {QStringLiteral("DB_PASSWD"), qint64(1234)},
                         {QStringLiteral("SESSION_SECRET"), QVariantList{QStringLiteral("s")}}}},
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("ProgramArguments"),
             QVariantList{QStringLiteral("/a/astrelo"), QStringLiteral("--db-password=p w"),
                          QStringLiteral("--auth-token=t"), QStringLiteral("--port=1"),
                          QStringLiteral("--password")}},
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
                                "ProgramArguments: (\n"
                                "    \"/a/astrelo\",\n"
                                "    \"--db-password=<redacted>\",\n"
                                "    \"--auth-token=<redacted>\",\n"
                                "    \"--port=1\",\n"
                                "    \"--password\"\n"
                                ")\n"
                                "TOKEN: not an environment variable"));
    }

    // The report is safe to print on a terminal: what a log holds cannot move the cursor, change
    // colours or rewrite the lines before it.
    void controlCharactersAreShown_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("colour sequence") << QStringLiteral("\x1b[31mred\x1b[0m")
                                         << QStringLiteral("\u241b[31mred\u241b[0m");
        QTest::newRow("title and clear screen") << QStringLiteral("\x1b]0;x\x07\x1b[2J")
                                                << QStringLiteral("\u241b]0;x\u2407\u241b[2J");
        QTest::newRow("tab and line feed kept") << QStringLiteral("a\tb\nc") << QStringLiteral("a\tb\nc");
        QTest::newRow("CR LF line ends kept") << QStringLiteral("a\r\nb\r\n") << QStringLiteral("a\r\nb\r\n");
        QTest::newRow("lone carriage return") << QStringLiteral("secret\rshown")
                                              << QStringLiteral("secret\u240dshown");
        QTest::newRow("backspace, NUL, DEL") << QString::fromUtf16(u"a\bb\0c\x7f", 6)
                                             << QStringLiteral("a\u2408b\u2400c\u2421");
        QTest::newRow("8-bit control sequence introducer") << QStringLiteral("\u009b31m")
                                                           << QStringLiteral("\ufffd31m");
        QTest::newRow("other text kept") << QStringLiteral("\u00e9\u2014\U0001F600") << QStringLiteral("\u00e9\u2014\U0001F600");
    }
    void controlCharactersAreShown() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        const auto log = fixedLogSection(QStringLiteral("/l/service.log"), text);
        QVERIFY(log);
        QCOMPARE(join({lastErrorSection(text), *log}),
                 QStringLiteral("=== Last start error ===\n") + shown +
                     QStringLiteral("\n\n=== /l/service.log \u2014 last 200 lines ===\n") + shown);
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
