// The watcher on the agent's property list, and the file-object watcher under it: which changes
// it reports, and when it is armed after a delete, a rename or an atomic replacement.
#include "CoreFixture.h"
#include "platform/FileObjectWatcher.h"
#include "service/PlistWatcher.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A new file moved over the path, as an atomic save does.
void replaceAtomically(const QString& path, const QByteArray& bytes) {
    const QString temporary = path + QStringLiteral(".new");
    writeBytes(temporary, bytes);
    QVERIFY(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0);
}

// A second name for the same file.
void hardLink(const QString& path, const QString& otherName) {
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(otherName).constData()) == 0);
}

// Over the start of the file, in one write: a single event.
void writeInPlace(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.write(bytes);
}

int collectEvents(FileObjectWatcher& watcher) {
    QSignalSpy spy(&watcher, &FileObjectWatcher::eventsOccurred);
    spy.wait(2000);
    QTest::qWait(50); // any events that belong to the same change
    int events = 0;
    for (const auto& arguments : spy)
        events |= arguments.at(0).toInt();
    return events;
}

constexpr auto rearmDelay = 150ms;

} // namespace

class PlistWatcherTest : public QObject {
    Q_OBJECT

private slots:
    void fileObjectWatcherEvents_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("events");
        QTest::newRow("write") << "write" << int(FileObjectWatcher::Write);
        QTest::newRow("delete") << "delete" << int(FileObjectWatcher::Delete);
        QTest::newRow("rename") << "rename" << int(FileObjectWatcher::Rename);
        QTest::newRow("atomic replace deletes the watched file")
            << "replace" << int(FileObjectWatcher::Delete);
        // The file lives on under its other name; the path no longer names it.
        QTest::newRow("atomic replace of a hard-linked file")
            << "replace linked" << int(FileObjectWatcher::Delete);
        QTest::newRow("delete of one name of a hard-linked file")
            << "delete linked" << int(FileObjectWatcher::Delete);
    }
    void fileObjectWatcherEvents() {
        QFETCH(QString, change);
        QFETCH(int, events);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        if (change.endsWith(QLatin1String(" linked")))
            hardLink(path, dir.filePath(QStringLiteral("other name.plist")));
        auto watcher = FileObjectWatcher::open(path);
        QVERIFY(watcher);
        if (change == QLatin1String("write")) {
            writeInPlace(path, "two");
        } else if (change.startsWith(QLatin1String("delete"))) {
            QVERIFY(QFile::remove(path));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("moved.plist"))));
        } else {
            replaceAtomically(path, "three");
        }
        QCOMPARE(collectEvents(*watcher), events);
        watcher->cancel();
        QCOMPARE(watcher->pendingEvents(), 0);
    }

    void fileObjectWatcherNeedsAFile() {
        QTemporaryDir dir;
        QVERIFY(!FileObjectWatcher::open(dir.filePath(QStringLiteral("missing.plist"))));
    }

    void armedOnlyOnAFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        PlistWatcher watcher(path, rearmDelay);
        watcher.startWatchingPlist();
        QVERIFY(!watcher.isArmed());
        writeBytes(path, "one");
        watcher.startWatchingPlist();
        QVERIFY(watcher.isArmed());
        watcher.cancel();
        QVERIFY(!watcher.isArmed());
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        writeInPlace(path, "two");
        QVERIFY(!changed.wait(300)); // a cancelled watch sees nothing
    }

    // A write keeps the watch; it reports the change and stays armed past the re-arm delay.
    void editedInPlace() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        PlistWatcher watcher(path, rearmDelay);
        watcher.startWatchingPlist();
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        writeInPlace(path, "two");
        QVERIFY(changed.wait(2000));
        QVERIFY(!changed.wait(int(2 * rearmDelay.count()))); // no re-arm follows a write
        QVERIFY(watcher.isArmed());
    }

    // A delete ends the watch on the file; the re-arm finds no file, and the folder stays watched:
    // a file written later is followed, and so are its edits.
    void deleted() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        PlistWatcher watcher(path, rearmDelay);
        watcher.startWatchingPlist();
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        QVERIFY(QFile::remove(path));
        QTRY_COMPARE(changed.count(), 2); // the delete, then the re-arm
        QVERIFY(!watcher.isArmed());
        QVERIFY(watcher.isWatching());
        writeBytes(path, "back");
        QTRY_COMPARE(changed.count(), 3);
        QVERIFY(watcher.isArmed());
        writeInPlace(path, "edit");
        QTRY_COMPARE(changed.count(), 4);
    }

    // A file in a folder that does not exist yet: the nearest folder above it that does is
    // watched, and the file is followed once it is there.
    void folderMadeLater() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Library/LaunchAgents/agent.plist"));
        PlistWatcher watcher(path, rearmDelay);
        watcher.startWatchingPlist();
        QVERIFY(!watcher.isArmed());
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        writeBytes(path, "one"); // makes both folders, then the file
        QTRY_VERIFY(watcher.isArmed());
        const int before = int(changed.count());
        writeInPlace(path, "two");
        QTRY_VERIFY(changed.count() > before);
    }

    // Cancelled, it sees nothing, not even a file that comes back.
    void cancelledSeesNothing() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        PlistWatcher watcher(path, rearmDelay);
        watcher.startWatchingPlist();
        watcher.cancel();
        QVERIFY(!watcher.isWatching());
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        QVERIFY(QFile::remove(path));
        writeBytes(path, "back");
        QVERIFY(!changed.wait(int(3 * rearmDelay.count())));
    }

    // An atomic replacement ends the watch on the old file; the re-arm watches the new one, and
    // so does a replacement that leaves the old file under another name.
    void replacedAtomically_data() {
        QTest::addColumn<bool>("hardLinked");
        QTest::newRow("replaced") << false;
        QTest::newRow("replaced while hard-linked") << true;
    }
    void replacedAtomically() {
        QFETCH(bool, hardLinked);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        if (hardLinked)
            hardLink(path, dir.filePath(QStringLiteral("agent backup.plist")));
        PlistWatcher watcher(path, rearmDelay);
        watcher.startWatchingPlist();
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        replaceAtomically(path, "two");
        QTRY_COMPARE(changed.count(), 2); // the replacement, then the re-arm
        QVERIFY(watcher.isArmed());
        writeInPlace(path, "three");
        QTRY_COMPARE(changed.count(), 3);
    }

    // A file that comes back while no watcher is armed raises no event; the re-arm reports it.
    void writtenBeforeTheRearm() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.plist"));
        writeBytes(path, "one");
        PlistWatcher watcher(path, 500ms); // room to write inside the window
        watcher.startWatchingPlist();
        QSignalSpy changed(&watcher, &PlistWatcher::changed);
        QVERIFY(QFile::remove(path));
        QVERIFY(changed.wait(2000));
        QVERIFY(!watcher.isArmed());
        writeBytes(path, "back");
        QTRY_COMPARE(changed.count(), 2);
        QVERIFY(watcher.isArmed());
    }
};

QTEST_GUILESS_MAIN(PlistWatcherTest)
#include "PlistWatcherTest.moc"
