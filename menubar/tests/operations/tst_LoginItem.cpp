// The login item as a freedesktop autostart entry.
#include "TestEnvironment.h"
#include "platform/LoginItem.h"

#include <QCoroTask>
#include <QSettings>
#include <QTest>

namespace {

// An unreadable or missing file yields an empty string, so comparisons fail instead of crashing.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The Exec line as a desktop-entry reader takes it apart: string escapes first, then the
// quoted arguments with their backslash escapes.
QStringList execArguments(const QString& entry) {
    // If several Exec lines appear, the last one wins; with none, the value stays empty and no
    // arguments come back.
    QString value;
    for (const QString& line : entry.split(u'\n')) {
        if (line.startsWith(QLatin1String("Exec=")))
            value = line.mid(5);
    }
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == u's'   ? QChar(u' ')
                         : next == u'n' ? QChar(u'\n')
                         : next == u't' ? QChar(u'\t')
                                        : next;
        } else {
            unescaped += value[i];
        }
    }
    QStringList arguments;
    QString current;
    bool quoted = false;
    // any records that a quote was seen, so "" still produces one empty argument.
    bool any = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        // Backslash escapes count only inside quotes; outside them a backslash is ordinary text.
        if (quoted && c == u'\\' && i + 1 < unescaped.size()) {
            current += unescaped[++i];
        } else if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if (c == u'%' && i + 1 < unescaped.size() && unescaped[i + 1] == u'%') {
            current += c;
            ++i;
        } else if (c == u' ' && !quoted) {
            // Runs of unquoted spaces produce no empty arguments unless a quote opened one.
            if (any || !current.isEmpty())
                arguments.append(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    // Flushes the last argument, which no trailing space ends.
    if (any || !current.isEmpty())
        arguments.append(current);
    return arguments;
}

} // namespace

class LoginItemTest : public QObject {
    Q_OBJECT

private slots:
    // The last row holds characters a desktop-entry Exec line must quote or escape: quotes,
    // dollar, backquote, backslash and percent.
    void registerWritesAnEntryThatStartsTheCompanion_data() {
        QTest::addColumn<QString>("executable");
        QTest::newRow("plain") << QStringLiteral("/opt/Astrelo.app/Contents/MacOS/AstreloMacLegacy");
        QTest::newRow("spaces") << QStringLiteral(
            "/home/me/My Apps/Astrelo.app/Contents/MacOS/AstreloMacLegacy");
        QTest::newRow("quotes, dollar, backslash, percent")
            << QStringLiteral("/home/me/\"odd\" $HOME `x` back\\slash 100%/AstreloMacLegacy");
    }
    // The entry must decode back to exactly one argument, the executable unchanged, whatever
    // characters its path contains.
    void registerWritesAnEntryThatStartsTheCompanion() {
        QFETCH(QString, executable);
        TestEnvironment env;
        AutostartLoginItem item(executable);
        const QString expectedPath = env.home + QStringLiteral("/.config/autostart/AstreloMacLegacy.desktop");
        // With no override in place, the entry goes under the environment's home in
        // .config/autostart.
        QCOMPARE(AutostartLoginItem::entryPath(), expectedPath);

        QVERIFY(item.registerApp());
        const QString entry = readAll(expectedPath);
        QVERIFY(entry.startsWith(QLatin1String("[Desktop Entry]\n")));
        QVERIFY(entry.contains(QLatin1String("\nType=Application\n")));
        QCOMPARE(execArguments(entry), QStringList{executable});

        // Registering twice rewrites the same bytes, so repeated starts leave one identical entry.
        QVERIFY(item.registerApp()); // again: still one entry, rewritten
        QCOMPARE(readAll(expectedPath), entry);
    }

    // An absolute XDG_CONFIG_HOME moves the entry. A relative value is treated as unset and falls
    // back to the home default.
    void configHomeDecidesWhereTheEntryLives() {
        TestEnvironment env;
        const QString custom = env.dir.path() + QStringLiteral("/xdg");
        qputenv("XDG_CONFIG_HOME", custom.toUtf8());
        QCOMPARE(AutostartLoginItem::entryPath(),
                 custom + QStringLiteral("/autostart/AstreloMacLegacy.desktop"));
        qputenv("XDG_CONFIG_HOME", "relative/path"); // not absolute: ignored
        QCOMPARE(AutostartLoginItem::entryPath(),
                 env.home + QStringLiteral("/.config/autostart/AstreloMacLegacy.desktop"));
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(AutostartLoginItem::entryPath(),
                 env.home + QStringLiteral("/.config/autostart/AstreloMacLegacy.desktop"));
    }

    void unregisterRemovesTheEntry() {
        TestEnvironment env;
        AutostartLoginItem item(QStringLiteral("/opt/AstreloMacLegacy"));
        QVERIFY(item.registerApp());
        // unregisterApp is a coroutine; waitFor drives it to completion and yields true when a
        // file was removed.
        QVERIFY(QCoro::waitFor(item.unregisterApp()));
        QVERIFY(!QFileInfo::exists(AutostartLoginItem::entryPath()));
        QVERIFY(!QCoro::waitFor(item.unregisterApp())); // nothing left to remove
    }

    // A plain file named .config makes the autostart folder impossible to create, so registration
    // reports failure instead of writing.
    void registerFailsWhereNoFolderCanBeMade() {
        TestEnvironment env;
        QFile blocker(env.home + QStringLiteral("/.config"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        QVERIFY(!AutostartLoginItem(QStringLiteral("/opt/AstreloMacLegacy")).registerApp());
    }
};

QTEST_GUILESS_MAIN(LoginItemTest)
#include "tst_LoginItem.moc"
