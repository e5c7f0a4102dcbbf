// The app folder started by hand on a clean HOME installs, starts and serves the server by itself.
#include "EndToEndSandbox.h"
#include "OperationsFixture.h"

#include <QTest>

class CompanionStartTest : public QObject {
    Q_OBJECT

private slots:
    void theAppFolderServesTheServerByItself() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QProcess companion;
        companion.setProcessChannelMode(QProcess::ForwardedChannels);
        companion.start(s.companion, {});
        QVERIFY(companion.waitForStarted());

        const bool served = EndToEndSandbox::answers(s.port, 60000);
        companion.terminate();
        if (!companion.waitForFinished(5000))
            companion.kill();
        QVERIFY(served);
        const auto plist = PropertyList::readDictionaryFile(s.plistPath());
        QVERIFY(plist.has_value());
        QCOMPARE(plist->value(QStringLiteral("ProgramArguments")),
                 QVariant(QVariantList{s.appDir + QStringLiteral("/Contents/Helpers/astrelo")}));
        QVERIFY(QFileInfo::exists(AutostartLoginItem::entryPath()));
        // The server is launchd's now: it keeps serving after the companion has gone.
        QVERIFY(EndToEndSandbox::answers(s.port, 5000));
    }
};

QTEST_GUILESS_MAIN(CompanionStartTest)
#include "tst_CompanionStart.moc"
