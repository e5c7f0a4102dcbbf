// The words lastError gives for a started server without a process, from launchd's "list" answer
// and the server's standard-error log.
#include "service/AgentListing.h"
#include "service/ServerExit.h"

#include <QTest>

class ServerNotRunningTest : public QObject {
    Q_OBJECT

private slots:
    void text_data() {
        QTest::addColumn<QString>("listOutput");
        QTest::addColumn<QByteArray>("stderrLog");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("code");
        // Builds launchd's "list" answer for the job. LastExitStatus is given raw, as the wait
        // status launchd shows, so the exit code sits in the high byte: 256 is exit 1 and 512 is
        // exit 2.
        const auto list = [](const char* lastExit) {
            return QStringLiteral("{\n\t\"Label\" = \"com.astrelo.app\";\n\t\"LastExitStatus\" = %1;\n};\n")
                .arg(QLatin1String(lastExit));
        };
        const QByteArray portTaken = "astrelo: Port 8080 is already in use. Stop the program using it or set "
                                     "PORT to another port.\n";
        // The JSON line before the port message shows that only the last log line is quoted, and
        // its line end is dropped.
        QTest::newRow("port taken: exit 1 as launchd shows it (256), the server's last line")
            << list("256") << QByteArray("{\"level\":\"info\"}\n") + portTaken
            << QStringLiteral(
                   "The server exited with status 1: astrelo: Port 8080 is already in use. Stop the "
                   "program using it or set PORT to another port.")
            << 1;
        // Trailing blank lines and spaces are skipped, so "last words" is quoted without its two
        // trailing spaces.
        QTest::newRow("blank lines and spaces after the last line")
            << list("512") << QByteArray("first\nlast words  \n\n \n")
            << QStringLiteral("The server exited "
                              "with status 2: last "
                              "words")
            << 2;
        QTest::newRow("a last line without its line end")
            << list("256") << QByteArray("one\ntwo") << QStringLiteral("The server exited with status 1: two")
            << 1;
        // A raw 9 has no exit byte and carries signal 9 in its low bits. The text names the
        // signal, and exitCode comes out as 128 + 9 = 137.
        QTest::newRow("killed by a signal, nothing logged")
            << list("9") << QByteArray() << QStringLiteral("The server was ended by signal 9 (Killed).")
            << 137;
        // 139 is signal 11 with the core-dump bit (128) set. The signal number leaves that bit
        // out, and exitCode is 128 + 11 = 139.
        QTest::newRow("a crash signal with a core dump")
            << list("139") << QByteArray("segfault here\n")
            << QStringLiteral("The server was ended by signal 11 (Segmentation fault): segfault here") << 139;
        // 19968 is 78 × 256, so the exit status is 78. That status gets its own wording instead of
        // "exited with status".
        QTest::newRow("launchd could not start the program")
            << list("19968") << QByteArray()
            << QStringLiteral("The server program could not be started (exit status 78).") << 78;
        QTest::newRow("exit 0") << list("0") << QByteArray()
                                << QStringLiteral("The server exited with status 0.") << 0;
        // launchctl's not-found text has no LastExitStatus, so there is no status at all: exitCode
        // is -1 and the plain not-running sentence is used.
        QTest::newRow("not listed at all")
            << QStringLiteral("Could not find service \"com.astrelo.app\" in domain for port\n")
            << QByteArray() << QStringLiteral("The server is not running.") << -1;
        QTest::newRow("not listed, the log still tells why")
            << QString() << portTaken
            << QStringLiteral("The server is not running: astrelo: Port 8080 is already in use. Stop the "
                              "program using it or set PORT to another port.")
            << -1;
    }
    void text() {
        QFETCH(QString, listOutput);
        QFETCH(QByteArray, stderrLog);
        QFETCH(QString, expected);
        QFETCH(int, code);
        // The listing is parsed with status 0, so only its text decides whether a LastExitStatus
        // is found. The log is cut to its last line before ServerExit sees it.
        const ServerExit exit{AgentListing::from({listOutput, 0}).lastExitStatus,
                              ServerExit::lastLogLine(stderrLog)};
        QCOMPARE(exit.text(), expected);
        QCOMPARE(exit.exitCode(), code);
    }
};

QTEST_GUILESS_MAIN(ServerNotRunningTest)
#include "tst_ServerNotRunning.moc"
