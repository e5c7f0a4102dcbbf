// The agent's property list from the user's hand to the running server: the companion's start
// moves the agent to its own server program, launchd starts it with the file's environment, and
// the server listens and keeps its data where that environment says.
#include "EndToEndSandbox.h"

#include <QTest>

class AgentFileEndToEnd : public QObject {
    Q_OBJECT

private slots:
    // One value that is no text (launchd leaves it out) costs the others nothing: the server
    // comes up on the user's port with the user's data folder, and the odd value stays in the file.
    void environmentWithAValueThatIsNoText() {
        EndToEndSandbox s;
        if (const QString why = s.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const qint64 port = EndToEndSandbox::freePort();
        const QString ownData = s.env.dir.path() + QStringLiteral("/own data");
        const QVariantMap environment{{QStringLiteral("PORT"), QString::number(port)},
                                      {QStringLiteral("DATA_DIR"), ownData},
                                      {QStringLiteral("TZ"), QStringLiteral("UTC")},
                                      {QStringLiteral("VERBOSE"), true}};
        const QVariantMap plist{
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("ProgramArguments"),
             QVariantList{s.env.dir.path() + QStringLiteral("/Gone.app/Contents/Helpers/astrelo")}},
            {QStringLiteral("EnvironmentVariables"), environment}};
        QVERIFY(EndToEndSandbox::writeFile(s.plistPath(), PropertyList::toXml(plist).value()));

        QVERIFY(s.startCompanion());
        ServiceController& c = *s.controller;
        QVERIFY2(EndToEndSandbox::answers(port), "the server does not answer on the file's port");
        QVERIFY(QFileInfo::exists(ownData + QStringLiteral("/astrelo.db")));
        QVERIFY(!QFileInfo::exists(s.dataDir() + QStringLiteral("/astrelo.db")));
        QCOMPARE(c.lastError(), QString());
        QVERIFY(c.isRunning());
        QCOMPARE(c.serverURLString(), QStringLiteral("http://localhost:%1").arg(port));

        const QVariantMap written = PropertyList::readDictionaryFile(s.plistPath()).value_or(QVariantMap());
        QCOMPARE(written.value(QStringLiteral("ProgramArguments")),
                 QVariant(QVariantList{s.appDir + QStringLiteral("/Contents/Helpers/astrelo")}));
        QVariantMap expected = environment;
        expected.insert(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
        expected.insert(QStringLiteral("ASTRELO_RUNTIME_OPTIONS"), QStringLiteral("--openssl-legacy-provider"));
        QCOMPARE(written.value(QStringLiteral("EnvironmentVariables")).toMap(), expected);
        QCOMPARE(written.value(QStringLiteral("WorkingDirectory")), QVariant(ownData));
    }
};

QTEST_GUILESS_MAIN(AgentFileEndToEnd)
#include "tst_AgentFileEndToEnd.moc"
