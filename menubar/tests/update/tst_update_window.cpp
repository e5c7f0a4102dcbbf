// The updater's own windows, offscreen, as a user meets them: the offer answered every way there
// is, the download's note cancelled, and what a feed says shown as plain text of a sane length.
#include "LoopbackHttpServer.h"
#include "ThreadedHttpServer.h"
#include "UpdateFixtures.h"
#include "platform/UserDefaults.h"
#include "platform/updater/StandardUpdaterController.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

namespace {

QList<QWidget*> visibleWindows() {
    QList<QWidget*> shown;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            shown.append(window);
    return shown;
}

QPushButton* buttonIn(QWidget* window, const QString& text) {
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisible())
            return button;
    return nullptr;
}

// The offer on screen: the window with the "Install Update" button.
QDialog* offerWindow() {
    for (QWidget* window : visibleWindows())
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && buttonIn(dialog, QStringLiteral("Install Update")))
            return dialog;
    return nullptr;
}

// The note on screen whose text starts with `text`.
QMessageBox* noteOnScreen(const QString& text) {
    for (QWidget* window : visibleWindows())
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->text().startsWith(text))
            return box;
    return nullptr;
}

// The installed build 41, a feed offering build 42 and the updater with its standard windows.
struct WindowFixture {
    InstallFixture f;
    LoopbackHttpServer server;
    TestDelegate delegate;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    QStringList relaunched;
    std::unique_ptr<StandardUpdaterController> controller;

    // `shortVersion` as the feed gives it; `archiveUrl` in place of the served archive's.
    explicit WindowFixture(const QString& shortVersion = {}, const QUrl& archiveUrl = {}) {
        server.answer(QStringLiteral("/update.tar.gz"), 200, readFile(f.archive));
        QString item = feedItem(QStringLiteral("42"),
                                archiveUrl.isEmpty() ? server.url(QStringLiteral("/update.tar.gz")) : archiveUrl,
                                f.item.length, f.item.edSignature);
        if (!shortVersion.isNull())
            item.replace(QStringLiteral("</item>"),
                         QStringLiteral("<sparkle:shortVersionString>%1</sparkle:shortVersionString></item>")
                             .arg(shortVersion.toHtmlEscaped()));
        server.answer(QStringLiteral("/feed.xml"), 200, feedXml({item}).toUtf8());
        delegate.feed = server.url(QStringLiteral("/feed.xml")).toString();
        UpdaterEnvironment env;
        env.bundlePath = f.installed;
        env.defaults = defaults;
        env.relaunch = [this](const QString& path) {
            relaunched.append(path);
            return true;
        };
        // No user driver given: the standard windows.
        controller = std::make_unique<StandardUpdaterController>(env, false, &delegate);
    }
    Updater* updater() const { return controller->updater(); }
};

// Waits, bounded, for a check to end and gives its result.
Updater::CheckResult finished(QCoro::Task<Updater::CheckResult>& check) {
    if (!QTest::qWaitFor([&] { return check.isReady(); }, 20000))
        return {Updater::Outcome::Busy, std::nullopt};
    return QCoro::waitFor(std::move(check));
}

} // namespace

class UpdateWindowTest : public QObject {
    Q_OBJECT
private slots:
    void offerAnsweredEveryWay_data();
    void offerAnsweredEveryWay();
    void downloadCanBeCancelled_data();
    void downloadCanBeCancelled();
    void feedTextIsPlainAndShort_data();
    void feedTextIsPlainAndShort();
    void errorsShowTheFeedsTextPlainAndShort();
    void cleanup() {
        // Nothing of a test's windows is left for the next one to find.
        for (QWidget* window : QApplication::topLevelWidgets())
            delete window;
    }
};

void UpdateWindowTest::offerAnsweredEveryWay_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("outcome");
    using O = Updater::Outcome;
    QTest::newRow("Install Update clicked") << "Install Update" << int(O::Installed);
    QTest::newRow("Return on the default button") << "Return" << int(O::Installed);
    QTest::newRow("Remind Me Later clicked") << "Remind Me Later" << int(O::RemindLater);
    QTest::newRow("Skip This Version clicked") << "Skip This Version" << int(O::Skipped);
    QTest::newRow("Esc") << "Esc" << int(O::RemindLater);
    QTest::newRow("window closed") << "close" << int(O::RemindLater);
    QTest::newRow("window destroyed") << "destroy" << int(O::RemindLater);
}

// The user's answer reaches the updater however the offer's window ends, and the updater is free
// for the next "Check for Updates…" afterwards.
void UpdateWindowTest::offerAnsweredEveryWay() {
    QFETCH(QString, how);
    QFETCH(int, outcome);
    WindowFixture w;
    auto check = w.updater()->runCheck(true);
    QTRY_VERIFY_WITH_TIMEOUT(offerWindow(), 10000);
    QDialog* offer = offerWindow();
    QVERIFY(how != u"Install Update" || buttonIn(offer, how));

    if (how == u"Return")
        QTest::keyClick(offer, Qt::Key_Return);
    else if (how == u"Esc")
        QTest::keyClick(offer, Qt::Key_Escape);
    else if (how == u"close")
        QVERIFY(offer->close());
    else if (how == u"destroy")
        delete offer;
    else
        QTest::mouseClick(buttonIn(offer, how), Qt::LeftButton);
    const auto result = finished(check);

    QCOMPARE(int(result.outcome), outcome);
    const bool installed = outcome == int(Updater::Outcome::Installed);
    QCOMPARE(w.f.installedBuild(), installed ? QByteArray("42") : QByteArray("41"));
    QCOMPARE(w.relaunched, installed ? QStringList{w.f.installed} : QStringList());
    QCOMPARE(w.defaults->value(Updater::skippedVersionKey).toString(),
             outcome == int(Updater::Outcome::Skipped) ? QStringLiteral("42") : QString());
    QTRY_VERIFY(!offerWindow());

    // The next check from the menu goes through: the new build is up to date, the old one is
    // offered build 42 again (a check the user starts offers even a skipped version).
    if (installed)
        startOfTheRelaunchedCopy(w.f.installed);
    w.updater()->checkForUpdates();
    if (installed) {
        QTRY_VERIFY_WITH_TIMEOUT(noteOnScreen(QStringLiteral("You're up to date!")), 10000);
        QTest::mouseClick(buttonIn(noteOnScreen(QStringLiteral("You're up to date!")), QStringLiteral("OK")),
                          Qt::LeftButton);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(offerWindow(), 10000);
        QTest::mouseClick(buttonIn(offerWindow(), QStringLiteral("Remind Me Later")), Qt::LeftButton);
    }
    QTRY_VERIFY(!w.updater()->sessionInProgress());
    QCOMPARE(leftovers(w.f.applications), QStringList());
}

void UpdateWindowTest::downloadCanBeCancelled_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel clicked") << "Cancel";
    QTest::newRow("Esc") << "Esc";
    QTest::newRow("note closed") << "close";
}

// A download that takes long can be stopped from its note; the app stays as it was, nothing of the
// download stays beside it, and the next check works.
void UpdateWindowTest::downloadCanBeCancelled() {
    QFETCH(QString, how);
    InstallFixture f;
    const QByteArray archive = readFile(f.archive);
    std::atomic<bool> slow{true};
    QByteArray feed; // once the server's port is known
    ThreadedHttpServer server([&](ThreadedHttpServer::Exchange& e) {
        if (e.path == u"/feed.xml") {
            e.answer(200, feed);
        } else if (!slow) {
            e.answer(200, archive);
        } else if (e.head(200, "Content-Length: " + QByteArray::number(archive.size()) + "\r\n")) {
            // Slow but steady, well within the pace an update must keep.
            for (qsizetype i = 0; i < archive.size() && e.pause(20) && e.send(archive.mid(i, 1)); ++i) {
            }
        }
    });
    feed = feedXml({feedItem(QStringLiteral("42"), server.url(QStringLiteral("/update.tar.gz")), f.item.length,
                             f.item.edSignature)})
               .toUtf8();
    TestDelegate delegate;
    delegate.feed = server.url(QStringLiteral("/feed.xml")).toString();
    UpdaterEnvironment env;
    env.bundlePath = f.installed;
    env.defaults = std::make_shared<MemoryUserDefaults>();
    env.relaunch = [](const QString&) {
        return true;
    };
    StandardUpdaterController controller(env, false, &delegate);
    auto check = controller.updater()->runCheck(true);
    QTRY_VERIFY_WITH_TIMEOUT(offerWindow(), 10000);
    QTest::mouseClick(buttonIn(offerWindow(), QStringLiteral("Install Update")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(noteOnScreen(QStringLiteral("Downloading")), 10000);
    QMessageBox* note = noteOnScreen(QStringLiteral("Downloading"));
    QVERIFY(buttonIn(note, QStringLiteral("Cancel")));

    if (how == u"Esc")
        QTest::keyClick(note, Qt::Key_Escape);
    else if (how == u"close")
        QVERIFY(note->close());
    else
        QTest::mouseClick(buttonIn(note, how), Qt::LeftButton);
    const auto result = finished(check);

    QCOMPARE(result.outcome, Updater::Outcome::Cancelled);
    QTRY_VERIFY(visibleWindows().isEmpty()); // no error for what the user asked for
    QCOMPARE(f.installedBuild(), QByteArray("41"));
    QCOMPARE(leftovers(f.applications), QStringList());

    // The next check from the menu, with the server fast again, installs.
    slow = false;
    controller.updater()->checkForUpdates();
    QTRY_VERIFY_WITH_TIMEOUT(offerWindow(), 10000);
    QTest::mouseClick(buttonIn(offerWindow(), QStringLiteral("Install Update")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!controller.updater()->sessionInProgress(), 20000);
    QCOMPARE(f.installedBuild(), QByteArray("42"));
}

void UpdateWindowTest::feedTextIsPlainAndShort_data() {
    QTest::addColumn<QString>("shortVersion");
    QTest::newRow("a megabyte of version") << QString(1 << 20, u'9');
    QTest::newRow("markup") << "<h1 style=\"font-size:900px\">9.9</h1><img src=\"https://x.example/i.png\">";
    QTest::newRow("many lines") << "1.0\n\n\n\n\n\n\n\n2.0\t\t\tbeta";
    QTest::newRow("direction override and line separator") << QStringLiteral("1.0\u202Eevil\u2028next");
}

// The feed chooses the version text, not how the window looks: it is plain text, one line, cut to
// a sane length, and the window keeps a sane size.
void UpdateWindowTest::feedTextIsPlainAndShort() {
    QFETCH(QString, shortVersion);
    WindowFixture w(shortVersion);
    auto check = w.updater()->runCheck(true);
    QTRY_VERIFY_WITH_TIMEOUT(offerWindow(), 20000);
    QDialog* offer = offerWindow();

    QLabel* detail = nullptr;
    for (QLabel* label : offer->findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("Astrelo ")))
            detail = label;
    QVERIFY(detail);
    QCOMPARE(detail->textFormat(), Qt::PlainText);
    QVERIFY2(detail->text().size() <= 120, qPrintable(detail->text().left(200)));
    QVERIFY(!detail->text().contains(u'\n'));
    QVERIFY(!detail->text().contains(QChar(0x202E)));
    QVERIFY2(offer->sizeHint().width() <= 800, qPrintable(QString::number(offer->sizeHint().width())));
    QVERIFY2(offer->sizeHint().height() <= 800, qPrintable(QString::number(offer->sizeHint().height())));

    QTest::keyClick(offer, Qt::Key_Escape);
    QCOMPARE(int(finished(check).outcome), int(Updater::Outcome::RemindLater));
}

// An error that quotes the feed (here the archive's address, refused for plain HTTP elsewhere)
// shows that text as plain text of a sane length too.
void UpdateWindowTest::errorsShowTheFeedsTextPlainAndShort() {
    const QUrl address(QStringLiteral("http://192.0.2.1/") + QString(100000, u'a') +
                       QStringLiteral("<b style=\"font-size:900px\">x</b>"));
    WindowFixture w({}, address);
    auto check = w.updater()->runCheck(true);
    QTRY_VERIFY_WITH_TIMEOUT(offerWindow(), 10000);
    QTest::mouseClick(buttonIn(offerWindow(), QStringLiteral("Install Update")), Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(noteOnScreen(QStringLiteral("The update was not fetched")), 10000);
    QMessageBox* note = noteOnScreen(QStringLiteral("The update was not fetched"));
    QCOMPARE(note->textFormat(), Qt::PlainText);
    QVERIFY2(note->text().size() <= 500, qPrintable(note->text().left(600)));
    QVERIFY(note->text().contains(QStringLiteral("http://192.0.2.1/aaa")));
    QVERIFY2(note->sizeHint().width() <= 800, qPrintable(QString::number(note->sizeHint().width())));
    QCOMPARE(int(finished(check).outcome), int(Updater::Outcome::Failed));
    QCOMPARE(w.f.installedBuild(), QByteArray("41"));
}

QTEST_MAIN(UpdateWindowTest)
#include "tst_update_window.moc"
