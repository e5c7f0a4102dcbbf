#include "platform/ProcessRunner.h"

#include <QCoroTask>
#include <QTest>
#include <QTimer>

namespace {

ProcessResult runShell(const QString& script, double timeout = 30) {
    SystemProcessRunner runner;
    return QCoro::waitFor(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, timeout));
}

} // namespace

class ProcessRunnerTest : public QObject {
    Q_OBJECT

private slots:
    void joinsStreams_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("status");
        QTest::newRow("silent") << "true"
                                << "" << 0;
        QTest::newRow("error stream alone, no leading line feed") << "printf b >&2"
                                                                  << "b" << 0;
        QTest::newRow("output keeps its own line feed") << "printf 'a\\n'; printf b >&2"
                                                        << "a\n\nb" << 0;
        QTest::newRow("exit status passed through") << "printf x; exit 3"
                                                    << "x" << 3;
        QTest::newRow("invalid UTF-8 output dropped") << "printf '\\377\\376'; printf err >&2"
                                                      << "err" << 0;
        QTest::newRow("invalid UTF-8 error dropped") << "printf out; printf '\\200' >&2"
                                                     << "out" << 0;
        QTest::newRow("cut-off character at the end dropped") << "printf 'ok\\303'; printf err >&2"
                                                              << "err" << 0;
        QTest::newRow("UTF-8 kept") << "printf '\\303\\251t\\303\\251'" << QStringLiteral("\u00e9t\u00e9")
                                    << 0;
        QTest::newRow("a descendant keeping the pipes open does not hold the run")
            << "echo a; (sleep 1; echo late) &"
            << "a\n"
            << 0;
        QTest::newRow("killed by a signal is not success") << "kill -KILL $$"
                                                           << "" << 128 + 9;
    }
    void joinsStreams() {
        QFETCH(QString, script);
        QFETCH(QString, output);
        QFETCH(int, status);
        QCOMPARE(runShell(script), (ProcessResult{output, status}));
    }

    void reportsLaunchFailure_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << QStringLiteral("/nonexistent/tool");
        QTest::newRow("a folder") << QStringLiteral("/tmp");
    }
    void reportsLaunchFailure() {
        QFETCH(QString, path);
        SystemProcessRunner runner;
        const ProcessResult result = QCoro::waitFor(runner.run(path, {QStringLiteral("list")}, 30));
        QCOMPARE(result.status, -1);
        QVERIFY2(result.output.startsWith(QStringLiteral("Error launching ") + path + QStringLiteral(": ")),
                 qPrintable(result.output));
        QVERIFY(result.output.size() > QStringLiteral("Error launching : ").size() + path.size());
    }

    // The time-out asks once: a program that ignores the request is not asked again, and what it
    // printed before is returned.
    void timeoutSendsOneTermination() {
        const ProcessResult result =
            runShell(QStringLiteral("trap 'echo TERM' TERM; echo started;"
                                    "i=0; while [ $i -lt 20 ]; do sleep 0.05; i=$((i+1)); done"),
                     0.2);
        QCOMPARE(result.output, QStringLiteral("started\nTERM\n"));
        QCOMPARE(result.status, 0);
    }

    void timeoutEndsProgramWithPartialOutput() {
        const ProcessResult result = runShell(QStringLiteral("echo partial; exec sleep 30"), 0.3);
        QCOMPARE(result.output, QStringLiteral("partial\n"));
        QCOMPARE(result.status, 128 + 15);
    }

    // More than a pipe holds, on both streams at once, while the event loop keeps running.
    void drainsLargeOutputOnBothStreams() {
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(1);
        const ProcessResult result = runShell(QStringLiteral(
            "head -c 3000000 /dev/zero | tr '\\0' o & head -c 3000000 /dev/zero | tr '\\0' e >&2;"
            "wait; sleep 0.05"));
        QCOMPARE(result.status, 0);
        QCOMPARE(result.output.size(), 6000001);
        QCOMPARE(result.output.count(u'o'), 3000000);
        QCOMPARE(result.output.at(3000000), u'\n');
        QCOMPARE(result.output.count(u'e'), 3000000);
        QVERIFY(ticks > 0);
    }

    // Characters cut between two reads of the pipe still decode.
    void decodesCharactersAcrossReads() {
        const ProcessResult result =
            runShell(QStringLiteral("yes \"$(printf '\\342\\202\\254\\342\\202\\254\\342\\202\\254')\" | "
                                    "head -n 200000 | tr -d '\\n'"));
        QCOMPARE(result.status, 0);
        QCOMPARE(result.output.size(), 600000);
        QCOMPARE(result.output.count(QChar(0x20ac)), 600000);
    }

    void runsOverlap() {
        SystemProcessRunner runner;
        auto both = [&]() -> QCoro::Task<QStringList> {
            auto first = runner.run(QStringLiteral("/bin/sh"),
                                    {QStringLiteral("-c"), QStringLiteral("sleep 0.2; echo 1")}, 30);
            auto second =
                runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo 2")}, 30);
            const ProcessResult b = co_await std::move(second);
            const ProcessResult a = co_await std::move(first);
            co_return QStringList{a.output, b.output};
        };
        QCOMPARE(QCoro::waitFor(both()), (QStringList{QStringLiteral("1\n"), QStringLiteral("2\n")}));
    }
};

QTEST_GUILESS_MAIN(ProcessRunnerTest)
#include "ProcessRunnerTest.moc"
