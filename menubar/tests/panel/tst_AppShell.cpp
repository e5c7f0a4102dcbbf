#include "StatusAreaStandIn.h"
#include "TestEnvironment.h"
#include "app/AppDelegate.h"
#include "app/PanelGeometry.h"
#include "app/StatusItemImage.h"
#include "panel/ActionRow.h"
#include "panel/MenuBarView.h"
#include "panel/PanelEdge.h"
#include "service/ServiceController.h"
#include "update/UpdateController.h"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

class AppShellTest : public QObject {
    Q_OBJECT
private slots:
    // A check for updates started here must not leave the machine.
    void initTestCase() { qputenv(UpdateController::feedBaseVariable, "http://127.0.0.1:9/"); }
    void panelFrameUnderTheItem_data();
    void panelFrameUnderTheItem();
    void panelTopTouchesTheItemOnScreen();
    void panelMovedInsideTheScreen();
    void statusItemImageFallsBack();
    void clicksToggleAFreshPanelAndOneUpdateController();
    void secondShowingRefillsThePortField();
    void focusLeavingTheAppClosesThePanel_data();
    void focusLeavingTheAppClosesThePanel();
    void withoutStatusAreaThePanelIsAWindow();
    void trayThatComesLateTakesOverFromTheWindow();
    void portFieldTakesTheFocusOnlyWhenClicked();
    void panelHasAnEdge();
    void modalQuestionKeepsThePanel();
    void updatesRowBringsTheAppToTheFront();
};

void AppShellTest::panelFrameUnderTheItem_data() {
    QTest::addColumn<QRectF>("anchor");
    QTest::addColumn<QRectF>("frame");
    QTest::newRow("item at the top right") << QRectF(1000, 870, 22, 24) << QRectF(887, 370, 248, 500);
    QTest::newRow("no window") << QRectF() << QRectF(-124, -500, 248, 500);
}

void AppShellTest::panelFrameUnderTheItem() {
    QFETCH(QRectF, anchor);
    QFETCH(QRectF, frame);
    QCOMPARE(PanelGeometry::panelFrame(anchor), frame);
}

void AppShellTest::panelTopTouchesTheItemOnScreen() {
    // The same example on a 1080-point main screen, in the screen's top-left coordinates.
    const qreal height = 1080;
    const QRectF item = PanelGeometry::flipped(QRectF(1000, 870, 22, 24), height);
    QCOMPARE(item, QRectF(1000, 186, 22, 24));
    const QRectF panel =
        PanelGeometry::flipped(PanelGeometry::panelFrame(PanelGeometry::flipped(item, height)), height);
    QCOMPARE(panel, QRectF(887, 210, 248, 500));
    QCOMPARE(panel.top(), item.bottom());

    // And through the shell on this test's screen.
    const QRect anchor(300, 0, 22, 24);
    const QRect onScreen = AppDelegate::panelFrameOnScreen(anchor);
    QCOMPARE(onScreen, QRect(311 - 124, 24, 248, 500));
}

void AppShellTest::panelMovedInsideTheScreen() {
    const QRect screen(0, 0, 1920, 1080);
    // A tray at the bottom of the screen would drop the panel below it.
    QCOMPARE(PanelGeometry::movedInside(QRect(1800, 1080, 248, 500), screen), QRect(1672, 580, 248, 500));
    QCOMPARE(PanelGeometry::movedInside(QRect(887, 30, 248, 500), screen), QRect(887, 30, 248, 500));
}

void AppShellTest::statusItemImageFallsBack() {
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::black);
    const QIcon app(pixmap);
    pixmap.fill(Qt::gray);
    const QIcon scope(pixmap);
    const auto none = [] {
        return QIcon();
    };

    const QIcon first = statusItemImage([&] { return app; }, [&] { return scope; });
    QCOMPARE(first.pixmap(8, 8).toImage().pixel(0, 0), QColor(Qt::black).rgb());
    const QIcon second = statusItemImage(none, [&] { return scope; });
    QCOMPARE(second.pixmap(8, 8).toImage().pixel(0, 0), QColor(Qt::gray).rgb());
    const QIcon third = statusItemImage(none, none);
    QVERIFY(third.pixmap(8, 8).isNull());
    for (const QIcon& icon : {first, second, third})
        QVERIFY(icon.isMask());
    // The real one is the app's own image.
    QVERIFY(!sharedStatusItemImage().isNull());
    QVERIFY(sharedStatusItemImage().isMask());
}

void AppShellTest::clicksToggleAFreshPanelAndOneUpdateController() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    QVERIFY(delegate.statusItem());
    QVERIFY(!delegate.menuPanel());
    QVERIFY(!delegate.hasUpdateController());

    const QRect anchor(300, 0, 22, 24);
    delegate.handleClick(anchor);
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    QCOMPARE(delegate.menuPanel()->geometry(), AppDelegate::panelFrameOnScreen(anchor));
    QCOMPARE(delegate.menuPanel()->size(), QSize(248, 500));
    UpdateController* updater = delegate.updateController();
    QVERIFY(delegate.hasUpdateController());
    QPointer<MenuBarView> firstView = delegate.menuBarView();

    delegate.handleClick(anchor);
    QVERIFY(!delegate.menuPanel());
    QTRY_VERIFY(!firstView); // released, not kept for later

    delegate.handleClick(anchor);
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    QVERIFY(delegate.menuBarView());
    QCOMPARE(delegate.updateController(), updater);
    QCOMPARE(delegate.findChildren<UpdateController*>().size(), 1);

    // A panel that exists but is hidden is rebuilt by the next click.
    QPointer<MenuBarView> hiddenView = delegate.menuBarView();
    delegate.menuPanel()->hide();
    delegate.handleClick(anchor);
    QVERIFY(delegate.menuPanel()->isVisible());
    QVERIFY(delegate.menuBarView() != hiddenView.data());
}

void AppShellTest::secondShowingRefillsThePortField() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    const QString configured = QString::number(delegate.serviceController().readAgentPort());
    delegate.showPanel(QRect(300, 0, 22, 24));
    QCOMPARE(delegate.menuBarView()->draftPort(), configured);
    delegate.menuBarView()->setDraftPort(QStringLiteral("123"));
    delegate.closePanel();

    delegate.showPanel(QRect(300, 0, 22, 24));
    QCOMPARE(delegate.menuBarView()->draftPort(), configured);
    QCOMPARE(delegate.menuBarView()->portField()->text(), configured);
}

void AppShellTest::focusLeavingTheAppClosesThePanel_data() {
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<int>("clickAfterMs");
    QTest::addColumn<bool>("nextClickOpens");
    // Where the pointer was when the focus left: the next click on the item toggles either way. A
    // quick hand clicks right away.
    QTest::newRow("click elsewhere, then on the item") << QPoint(900, 600) << 0 << true;
    QTest::newRow("the item's own click took the focus") << QPoint(311, 12) << 0 << false;
    // The focus left by the keyboard while the pointer rested on the item; the click comes later.
    QTest::newRow("pointer resting on the item") << QPoint(311, 12) << 1000 << true;
}

void AppShellTest::focusLeavingTheAppClosesThePanel() {
    QFETCH(QPoint, pointer);
    QFETCH(int, clickAfterMs);
    QFETCH(bool, nextClickOpens);
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    const QRect anchor(300, 0, 22, 24);
    delegate.handleClick(anchor);
    QVERIFY(delegate.menuPanel());

    QCursor::setPos(pointer);
    QCOMPARE(QCursor::pos(), pointer);
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    QVERIFY(!delegate.menuPanel());
    QTest::qWait(clickAfterMs);
    delegate.handleClick(anchor);
    QCOMPARE(delegate.menuPanel() != nullptr, nextClickOpens);
    delegate.handleClick(anchor);
    QCOMPARE(delegate.menuPanel() != nullptr, !nextClickOpens);
}

void AppShellTest::withoutStatusAreaThePanelIsAWindow() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(false);
    delegate.applicationDidFinishLaunching(tray);
    QVERIFY(!delegate.statusItem());
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    QVERIFY(delegate.menuPanel()->isWindow());
    QVERIFY(!(delegate.menuPanel()->windowFlags() & Qt::FramelessWindowHint));
    // Losing the focus does not hide the companion's only window.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
}

void AppShellTest::trayThatComesLateTakesOverFromTheWindow() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(false);
    delegate.applicationDidFinishLaunching(tray);
    QVERIFY(delegate.showsPanelAsWindow());
    QPointer<QWidget> window = delegate.menuPanel();
    QVERIFY(window && window->isVisible());

    // The desktop's panel starts after the companion: the item moves in and the window goes.
    tray.setAvailable(true);
    QVERIFY(delegate.statusItem());
    QVERIFY(!delegate.showsPanelAsWindow());
    QVERIFY(!delegate.menuPanel());
    QVERIFY(!window || !window->isVisible());
    const QRect anchor(300, 0, 22, 24);
    delegate.handleClick(anchor);
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    QVERIFY(delegate.menuPanel()->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(delegate.menuPanel()->geometry(), AppDelegate::panelFrameOnScreen(anchor));
    // Losing the focus closes the dropped-down panel, not the companion.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    QVERIFY(!delegate.menuPanel());

    // The tray goes away: the window is back, and the item with it gone.
    tray.setAvailable(false);
    QVERIFY(!delegate.statusItem());
    QVERIFY(delegate.showsPanelAsWindow());
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    QVERIFY(!(delegate.menuPanel()->windowFlags() & Qt::FramelessWindowHint));
    // A repeated word changes nothing: the same window stays.
    window = delegate.menuPanel();
    tray.setAvailable(false);
    QCOMPARE(delegate.menuPanel(), window.data());
}

void AppShellTest::portFieldTakesTheFocusOnlyWhenClicked() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    delegate.handleClick(QRect(300, 0, 22, 24));
    QWidget* panel = delegate.menuPanel();
    QVERIFY(QTest::qWaitForWindowActive(panel));
    QLineEdit* field = delegate.menuBarView()->portField();
    QVERIFY(QApplication::focusWidget());
    QVERIFY(!field->hasFocus());
    QTest::mouseClick(field, Qt::LeftButton);
    QVERIFY(field->hasFocus());
}

void AppShellTest::panelHasAnEdge() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    delegate.handleClick(QRect(300, 0, 22, 24));
    QWidget* panel = delegate.menuPanel();
    const QImage shot = panel->grab().toImage();
    // Kept beside the test program for a look by eye.
    QVERIFY(shot.save(QCoreApplication::applicationDirPath() + QStringLiteral("/panel-edge.png")));
    QCOMPARE(shot.size(), QSize(248, 500) * shot.devicePixelRatio());
    const QRect pixels = shot.rect();
    // Every pixel of the edge is darker than the panel just inside it, down the sides (across the
    // dividers too) and along the top and the bottom.
    const auto darker = [&](QPoint edge, QPoint inside) {
        return qGray(shot.pixel(edge)) + 30 < qGray(shot.pixel(inside));
    };
    for (int y = 1; y < pixels.height() - 1; ++y) {
        QVERIFY2(darker({0, y}, {3, y}), qPrintable(QStringLiteral("left edge at %1").arg(y)));
        QVERIFY2(darker({pixels.right(), y}, {pixels.right() - 3, y}),
                 qPrintable(QStringLiteral("right edge at %1").arg(y)));
    }
    for (int x = 1; x < pixels.width() - 1; ++x) {
        QVERIFY2(darker({x, 0}, {x, 3}), qPrintable(QStringLiteral("top edge at %1").arg(x)));
        QVERIFY2(darker({x, pixels.bottom()}, {x, pixels.bottom() - 3}),
                 qPrintable(QStringLiteral("bottom edge at %1").arg(x)));
    }
    for (const QPoint corner :
         {pixels.topLeft(), pixels.topRight(), pixels.bottomLeft(), pixels.bottomRight()})
        QVERIFY(darker(corner, pixels.center()));
    // The window shown when there is no tray has the desktop's own frame instead.
    tray.setAvailable(false);
    QVERIFY(!delegate.menuPanel()->findChild<PanelEdge*>());
}

void AppShellTest::modalQuestionKeepsThePanel() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    const QRect anchor(300, 0, 22, 24);
    delegate.handleClick(anchor);
    delegate.serviceController().setIsPlistInstalled(true);
    ActionRow* uninstall = nullptr;
    for (ActionRow* row : delegate.menuBarView()->actionRows())
        if (row->label() == QLatin1String("Uninstall Service"))
            uninstall = row;
    QVERIFY(uninstall);

    bool panelKept = false;
    QTimer::singleShot(0, [&] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!alert)
            return;
        // Focus moving to another application, or a click on the item, while the question is open.
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        delegate.handleClick(anchor);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        panelKept = delegate.menuPanel() && delegate.menuPanel()->isVisible();
        alert->reject();
    });
    QTest::mouseClick(uninstall, Qt::LeftButton);
    QVERIFY(panelKept);
    QVERIFY(delegate.serviceController().isPlistInstalled());
}

void AppShellTest::updatesRowBringsTheAppToTheFront() {
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    delegate.handleClick(QRect(300, 0, 22, 24));
    const QList<ActionRow*> rows = delegate.menuBarView()->actionRows();
    ActionRow* updates = rows.at(rows.size() - 2);
    QCOMPARE(updates->label(), QStringLiteral("Check for Updates…"));
    QTest::mouseClick(updates, Qt::LeftButton);
    QCOMPARE(env.workspace->activations, 1);
    QVERIFY(delegate.menuPanel()); // no action closes the panel
}

QTEST_MAIN(AppShellTest)
#include "tst_AppShell.moc"
