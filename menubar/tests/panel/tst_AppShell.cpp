#include "StatusAreaStandIn.h"
#include "TestEnvironment.h"
#include "app/AppDelegate.h"
#include "app/PanelGeometry.h"
#include "app/StatusItemImage.h"
#include "panel/ActionRow.h"
#include "panel/MenuBarView.h"
#include "panel/PanelEdge.h"
#include "panel/SwitchControl.h"
#include "service/ServiceController.h"
#include "update/UpdateController.h"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

namespace {

// A desktop without a program for the files the app asks it to open.
class NoProgramWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl& url) override {
        asked.append(url);
        return false;
    }
    void activateApp() override {}
    QList<QUrl> asked;
};

// The app's shell with its item in a tray, as the program wires it.
struct Shell {
    explicit Shell(std::shared_ptr<Workspace> workspace = nullptr)
        : delegate([&] {
              CompanionEnvironment environment = env.make();
              if (workspace)
                  environment.workspace = std::move(workspace);
              return environment;
          }()) {
        delegate.applicationDidFinishLaunching(tray);
    }
    // The panel as a click on the item opens it, ready for the keyboard.
    QWidget* open() {
        delegate.handleClick(QRect(300, 0, 22, 24));
        QWidget* panel = delegate.menuPanel();
        return QTest::qWaitForWindowActive(panel) ? panel : nullptr;
    }
    // A key as the keyboard sends it: to the panel's window, which hands it to its focus.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(delegate.menuPanel()->windowHandle(), key, modifiers);
    }
    // Tabs until the named control has the focus; false when the walk comes round without it.
    bool tabTo(const QString& name) {
        for (int i = 0; i < 12; ++i) {
            press(Qt::Key_Tab);
            if (focusedName() == name)
                return true;
        }
        return false;
    }
    static QString focusedName() {
        QWidget* focus = QApplication::focusWidget();
        QAccessibleInterface* control = focus ? QAccessible::queryAccessibleInterface(focus) : nullptr;
        return control ? control->text(QAccessible::Name) : QString();
    }

    TestEnvironment env;
    AppDelegate delegate;
    StatusAreaStandIn tray{true};
};

// A focus ring: the keyboard's colour along the control's left edge, where nothing else is drawn.
bool showsFocusRing(QWidget* control) {
    const QImage image = control->grab().toImage();
    for (int x = 0; x < 3 && x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, image.height() / 2);
        if (pixel.alpha() > 0 && pixel.blue() - pixel.red() > 80)
            return true;
    }
    return false;
}

} // namespace

class AppShellTest : public QObject {
    Q_OBJECT
private slots:
    // A check for updates started here must not leave the machine.
    void initTestCase() { qputenv(UpdateController::feedBaseVariable, "http://127.0.0.1:9/"); }
    void panelFrameBesideTheItem_data();
    void panelFrameBesideTheItem();
    void itemWithoutGeometryOpensThePanelBesideThePointer_data();
    void itemWithoutGeometryOpensThePanelBesideThePointer();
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
    void keyboardWalksEveryControlInReadingOrder();
    void keysActivateTheFocusedControl_data();
    void keysActivateTheFocusedControl();
    void viewLogsWithoutAProgramForTheReportTellsTheUser();
};

void AppShellTest::panelFrameBesideTheItem_data() {
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("workArea");
    QTest::addColumn<QRect>("frame");
    const QRect hd(0, 0, 1920, 1080);
    // The menu bar's item 24 points below the top, as macOS places it in the same example: centred
    // under it, the top edge touching the item's bottom edge.
    QTest::newRow("top, centred") << QRect(1000, 186, 22, 24) << hd << hd << QRect(887, 210, 248, 500);
    QTest::newRow("top, right corner") << QRect(1896, 0, 24, 24) << hd << hd << QRect(1672, 24, 248, 500);
    QTest::newRow("bottom, right corner")
        << QRect(1896, 1056, 24, 24) << hd << hd << QRect(1672, 556, 248, 500);
    QTest::newRow("bottom, left corner") << QRect(0, 1056, 24, 24) << hd << hd << QRect(0, 556, 248, 500);
    QTest::newRow("left, middle") << QRect(0, 528, 24, 24) << hd << hd << QRect(24, 290, 248, 500);
    QTest::newRow("right, middle") << QRect(1896, 528, 24, 24) << hd << hd << QRect(1648, 290, 248, 500);
    QTest::newRow("right, near the bottom")
        << QRect(1896, 1000, 24, 24) << hd << hd << QRect(1648, 580, 248, 500);
    // The desktop keeps its panels out of the work area: that tells a side tray in a corner, and the
    // panel keeps clear of the tray's whole strip, not only of the item.
    QTest::newRow("left, top corner, work area")
        << QRect(4, 4, 24, 24) << hd << QRect(32, 0, 1888, 1080) << QRect(32, 0, 248, 500);
    QTest::newRow("bottom, in a taller strip")
        << QRect(1700, 1048, 24, 24) << hd << QRect(0, 0, 1920, 1040) << QRect(1588, 540, 248, 500);
    // The item on a second screen: the panel stays on that screen.
    QTest::newRow("second screen, bottom") << QRect(3816, 1056, 24, 24) << QRect(1920, 0, 1920, 1080)
                                           << QRect(1920, 0, 1920, 1080) << QRect(3592, 556, 248, 500);
    // Where the tray does not say where the item is, the anchor is the point of the click.
    QTest::newRow("pointer at the bottom")
        << QRect(1900, 1070, 1, 1) << hd << hd << QRect(1672, 570, 248, 500);
}

void AppShellTest::panelFrameBesideTheItem() {
    QFETCH(QRect, anchor);
    QFETCH(QRect, screen);
    QFETCH(QRect, workArea);
    QFETCH(QRect, frame);
    const QRect panel = PanelGeometry::panelFrame(anchor, screen, workArea);
    QCOMPARE(panel, frame);
    QVERIFY(!panel.intersects(anchor));
    QVERIFY(screen.contains(panel));
}

void AppShellTest::itemWithoutGeometryOpensThePanelBesideThePointer_data() {
    QTest::addColumn<QPoint>("offset"); // of the pointer from the screen's corner it is near
    QTest::addColumn<Qt::Corner>("corner");
    QTest::addColumn<QString>("side"); // of the pointer where the panel opens
    QTest::newRow("bottom right") << QPoint(-6, -6) << Qt::BottomRightCorner << "above";
    QTest::newRow("top") << QPoint(300, 5) << Qt::TopLeftCorner << "below";
    QTest::newRow("left side") << QPoint(3, 250) << Qt::TopLeftCorner << "right";
}

void AppShellTest::itemWithoutGeometryOpensThePanelBesideThePointer() {
    QFETCH(QPoint, offset);
    QFETCH(Qt::Corner, corner);
    QFETCH(QString, side);
    TestEnvironment env;
    AppDelegate delegate(env.make());
    StatusAreaStandIn tray(true);
    delegate.applicationDidFinishLaunching(tray);
    QVERIFY(delegate.statusItem());
    QVERIFY(delegate.statusItem()->geometry().isEmpty()); // offscreen, as under some tray hosts
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint pointer =
        (corner == Qt::BottomRightCorner ? screen.bottomRight() : screen.topLeft()) + offset;
    QCursor::setPos(pointer);
    QCOMPARE(QCursor::pos(), pointer);

    emit delegate.statusItem()->activated(QSystemTrayIcon::Trigger);
    QVERIFY(delegate.menuPanel() && delegate.menuPanel()->isVisible());
    const QRect panel = delegate.menuPanel()->geometry();
    QVERIFY(screen.contains(panel));
    const int gap = side == QLatin1String("above")   ? pointer.y() - panel.bottom()
                    : side == QLatin1String("below") ? panel.top() - pointer.y()
                                                     : panel.left() - pointer.x();
    QCOMPARE(gap, 1);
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

void AppShellTest::keyboardWalksEveryControlInReadingOrder() {
    Shell shell;
    shell.delegate.serviceController().setIsPlistInstalled(true);
    QWidget* panel = shell.open();
    QVERIFY(panel);
    // At open the panel itself holds the focus: no caret in the port field, no ring anywhere.
    MenuBarView* view = shell.delegate.menuBarView();
    QCOMPARE(QApplication::focusWidget(), view);
    QList<QWidget*> controls{view->addressRow(), view->portField()};
    controls.append(view->startAtLoginSwitch());
    for (ActionRow* row : view->actionRows())
        controls.append(row);
    for (QWidget* control : controls)
        QVERIFY2(!showsFocusRing(control), qPrintable(control->accessibleName()));

    const QStringList order{"http://localhost:8080", "Port",           "Start Service",      "View Logs",
                            "Uninstall Service",     "Start at Login", "Check for Updates…", "Quit"};
    QStringList forward;
    for (qsizetype i = 0; i <= order.size(); ++i) {
        shell.press(Qt::Key_Tab);
        forward << Shell::focusedName();
        QVERIFY2(showsFocusRing(QApplication::focusWidget()), qPrintable(forward.last()));
        // Kept beside the test program for a look by eye.
        if (forward.last() == QLatin1String("View Logs") || forward.last() == QLatin1String("Start at Login"))
            QVERIFY(panel->grab().save(QCoreApplication::applicationDirPath() +
                                       QStringLiteral("/panel-keyboard-%1.png").arg(forward.size())));
    }
    QCOMPARE(forward, order + QStringList{order.first()}); // round to the top again
    QStringList backward;
    for (qsizetype i = 0; i < order.size(); ++i) {
        shell.press(Qt::Key_Backtab, Qt::ShiftModifier);
        backward << Shell::focusedName();
    }
    QStringList reversed(order.crbegin(), order.crend());
    QCOMPARE(backward, reversed);

    // A click with the mouse takes the ring away with the focus.
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(view->width() / 2, 20));
    QCOMPARE(QApplication::focusWidget(), view);
    for (QWidget* control : controls)
        QVERIFY2(!showsFocusRing(control), qPrintable(control->accessibleName()));

    // A row that turns into another keeps the keyboard where it was.
    QVERIFY(shell.tabTo(QStringLiteral("Start Service")));
    shell.delegate.serviceController().setIsRunning(true);
    QCOMPARE(Shell::focusedName(), QStringLiteral("Stop Service"));

    // Escape closes the panel, from the port field too.
    QVERIFY(shell.tabTo(QStringLiteral("Port")));
    shell.press(Qt::Key_Escape);
    QVERIFY(!shell.delegate.menuPanel());
}

void AppShellTest::keysActivateTheFocusedControl_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<Qt::Key>("key");
    QTest::newRow("address, Return") << "http://localhost:8080" << Qt::Key_Return;
    QTest::newRow("address, Space") << "http://localhost:8080" << Qt::Key_Space;
    QTest::newRow("Start Service, Enter") << "Start Service" << Qt::Key_Enter;
    QTest::newRow("View Logs, Space") << "View Logs" << Qt::Key_Space;
    QTest::newRow("Uninstall Service, Return") << "Uninstall Service" << Qt::Key_Return;
    QTest::newRow("Start at Login, Space") << "Start at Login" << Qt::Key_Space;
    QTest::newRow("Start at Login, Return") << "Start at Login" << Qt::Key_Return;
    QTest::newRow("Check for Updates, Return") << "Check for Updates…" << Qt::Key_Return;
    QTest::newRow("Quit, Space") << "Quit" << Qt::Key_Space;
}

void AppShellTest::keysActivateTheFocusedControl() {
    QFETCH(QString, control);
    QFETCH(Qt::Key, key);
    Shell shell;
    ServiceController& controller = shell.delegate.serviceController();
    controller.setIsPlistInstalled(true);
    controller.setStartAtLoginValue(false);
    QVERIFY(shell.open());
    QVERIFY(shell.tabTo(control));
    auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    QVERIFY(focused);
    QSignalSpy clicks(focused, &QAbstractButton::clicked);

    // The removal question is answered from the keyboard as well: Escape is its Cancel.
    bool asked = false;
    if (control == QLatin1String("Uninstall Service"))
        QTimer::singleShot(0, [&] {
            auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            asked = alert != nullptr;
            if (alert)
                QTest::keyClick(alert, Qt::Key_Escape);
        });
    shell.press(key);

    QCOMPARE(clicks.size(), 1);
    const QList<QUrl>& opened = shell.env.workspace->opened;
    if (control.startsWith(QLatin1String("http")))
        QCOMPARE(opened, QList<QUrl>{controller.serverURL()});
    else if (control == QLatin1String("Start Service"))
        QTRY_VERIFY(shell.env.runner->count(QStringLiteral("bootstrap")) > 0);
    else if (control == QLatin1String("View Logs"))
        QTRY_VERIFY(opened.size() == 1 && opened.first().isLocalFile());
    else if (control == QLatin1String("Uninstall Service"))
        QVERIFY(asked && controller.isPlistInstalled());
    else if (control == QLatin1String("Start at Login"))
        QTRY_VERIFY(controller.startAtLogin());
    else if (control.startsWith(QLatin1String("Check")))
        QCOMPARE(shell.env.workspace->activations, 1);
    // Quit asks the event loop to end, which a test's own loop does not do: the click is the proof.
    QVERIFY(shell.delegate.menuPanel()); // no action closes the panel
}

void AppShellTest::viewLogsWithoutAProgramForTheReportTellsTheUser() {
    auto desktop = std::make_shared<NoProgramWorkspace>();
    Shell shell(desktop);
    shell.delegate.serviceController().setIsPlistInstalled(true);
    QVERIFY(shell.open());
    ActionRow* viewLogs = nullptr;
    for (ActionRow* row : shell.delegate.menuBarView()->actionRows())
        if (row->label() == QLatin1String("View Logs"))
            viewLogs = row;
    QVERIFY(viewLogs);
    QTest::mouseClick(viewLogs, Qt::LeftButton);

    const auto& warnings = shell.env.alerts->warnings;
    QTRY_COMPARE(warnings.size(), 1);
    QCOMPARE(desktop->asked.size(), 1);
    const QString report = desktop->asked.first().toLocalFile();
    QVERIFY(QFileInfo::exists(report));
    // Which file, and where it is, so that the user can open it another way.
    QVERIFY2(warnings.first().first.contains(QFileInfo(report).fileName()),
             qPrintable(warnings.first().first));
    QVERIFY2(warnings.first().second.contains(QDir::toNativeSeparators(report)),
             qPrintable(warnings.first().second));

    // An address the desktop has no browser for is shown in the panel already: nothing more is said.
    QTest::mouseClick(shell.delegate.menuBarView()->addressRow(), Qt::LeftButton);
    QCOMPARE(desktop->asked.size(), 2);
    QCOMPARE(warnings.size(), 1);
}

QTEST_MAIN(AppShellTest)
#include "tst_AppShell.moc"
