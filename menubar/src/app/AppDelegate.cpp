#include "app/AppDelegate.h"

#include "app/PanelGeometry.h"
#include "app/ReportingWorkspace.h"
#include "app/StatusArea.h"
#include "app/StatusItemImage.h"
#include "panel/MenuBarView.h"
#include "panel/PanelEdge.h"
#include "panel/PanelStyle.h"
#include "service/AgentPlist.h"
#include "service/ServiceController.h"
#include "update/UpdateController.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace {

// How far from the item a pointer still counts as on it: where the tray does not say where the
// item is, the anchor is the one point of the click.
constexpr int itemSlack = 4;
// How long after the focus left a click on the item can still be the click that moved the focus.
// A pointer that merely rested on the item while the focus left by the keyboard is told apart by
// this: the user's next click comes later.
constexpr qint64 sameClickMs = 400;

// A modal dialog of the panel (the removal question, the open panel) holds the panel's click on
// its stack; like a modal session, it keeps the item and clicks elsewhere from closing the panel.
bool modalDialogRuns() {
    return QApplication::activeModalWidget() != nullptr;
}

QIcon trayImage() {
    const QIcon& image = sharedStatusItemImage();
#ifdef Q_OS_MACOS
    return image;
#else
    // Trays elsewhere do not colour template images; a mid grey reads on light and dark bars.
    if (image.isNull())
        return image;
    QIcon tinted;
    for (int side : {16, 22, 24, 32, 48})
        tinted.addPixmap(PanelStyle::templatePixmap(image, {side, side}, QColor(128, 128, 128), 1.0));
    tinted.setIsMask(true);
    return tinted;
#endif
}

// A file the app asks the desktop to show and no program opens is a failure the user hears of.
CompanionEnvironment reportingFailedOpens(CompanionEnvironment environment) {
    if (environment.workspace)
        environment.workspace =
            std::make_shared<ReportingWorkspace>(environment.workspace, environment.alerts);
    return environment;
}

} // namespace

AppDelegate::AppDelegate(CompanionEnvironment environment, QObject* parent)
    : QObject(parent),
      m_serviceController(std::make_unique<ServiceController>(reportingFailedOpens(std::move(environment)))) {
    // The desktop's stand-in for a mouse-down in another application: the app stops being active.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive || m_panelAsWindow || !m_menuPanel || !m_menuPanel->isVisible())
            return;
        if (modalDialogRuns())
            return;
        closePanel();
        // Where the desktop moves the focus before it hands the item its click, this may be that
        // very click; the pointer tells it from a click elsewhere.
        m_focusLostAt = QCursor::pos();
        m_focusLostClock.start();
    });
}

AppDelegate::~AppDelegate() {
    delete m_menuPanel.data();
}

UpdateController* AppDelegate::updateController() {
    if (!m_updateController) {
        QPointer<AppDelegate> weak(this);
        auto provider = [weak]() -> QUrl {
            return weak ? weak->serviceController().serverURL()
                        : QUrl(QStringLiteral("http://localhost:8080"));
        };
        const CompanionEnvironment& environment = m_serviceController->environment();
        auto dataFolder = [plist = AgentPlist(environment.homeDir)] {
            return plist.dataFolder();
        };
        m_updateController = new UpdateController(provider, environment, dataFolder, this);
    }
    return m_updateController;
}

void AppDelegate::applicationDidFinishLaunching(StatusArea& statusArea) {
    connect(&statusArea, &StatusArea::availabilityChanged, this, &AppDelegate::setStatusAreaAvailable);
    useStatusArea(statusArea.isAvailable());
}

void AppDelegate::setStatusAreaAvailable(bool available) {
    if (available != m_panelAsWindow)
        return; // already where it belongs
    useStatusArea(available);
}

void AppDelegate::useStatusArea(bool available) {
    m_focusLostAt.reset();
    if (!available) {
        // Without a status area the panel is the companion's only face: show it as a window.
        m_statusItem.reset();
        closePanel();
        m_panelAsWindow = true;
        showPanelWindow();
        return;
    }
    // The tray holds the companion now; the window gives way to the item.
    closePanel();
    m_panelAsWindow = false;
    m_statusItem = std::make_unique<QSystemTrayIcon>(trayImage());
    m_statusItem->setToolTip(QStringLiteral("Astrelo"));
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Unknown || reason == QSystemTrayIcon::MiddleClick)
                    return;
                handleClick(itemAnchor());
            });
    m_statusItem->show();
}

QRect AppDelegate::itemAnchor() const {
    QRect anchor = m_statusItem ? m_statusItem->geometry() : QRect();
    // Some trays do not say where the item is; the click was just there.
    if (anchor.isEmpty())
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    return anchor;
}

void AppDelegate::handleClick(const QRect& anchor) {
    if (modalDialogRuns())
        return;
    if (m_menuPanel && m_menuPanel->isVisible()) {
        closePanel();
        return;
    }
    // The click that took the focus away and closed the panel was this one: it has done its toggle.
    const std::optional<QPoint> focusLostAt = std::exchange(m_focusLostAt, std::nullopt);
    if (focusLostAt && m_focusLostClock.elapsed() < sameClickMs &&
        anchor.marginsAdded(QMargins(itemSlack, itemSlack, itemSlack, itemSlack)).contains(*focusLostAt))
        return;
    showPanel(anchor);
}

void AppDelegate::presentPanel() {
    if (m_panelAsWindow) {
        if (!m_menuPanel || !m_menuPanel->isVisible())
            showPanelWindow();
    } else if (!m_menuPanel || !m_menuPanel->isVisible()) {
        m_focusLostAt.reset();
        showPanel(itemAnchor());
    }
    m_menuPanel->raise();
    m_menuPanel->activateWindow();
}

QRect AppDelegate::panelFrameOnScreen(const QRect& anchor) {
    // The item's own screen: the panel never opens on another one.
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return PanelGeometry::panelFrame(anchor, anchor, anchor);
    return PanelGeometry::panelFrame(anchor, screen->geometry(), screen->availableGeometry());
}

static QWidget* newPanelWindow(MenuBarView* view, Qt::WindowFlags flags) {
    auto* panel = new QWidget(nullptr, flags);
    panel->setWindowTitle(QStringLiteral("Astrelo"));
    panel->setPalette(PanelStyle::palette());
    panel->setAutoFillBackground(true);
    panel->setFixedSize(PanelStyle::panelWidth, PanelStyle::panelHeight);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view->setParent(panel);
    layout->addWidget(view);
    layout->addStretch(1);
    return panel;
}

void AppDelegate::showPanel(const QRect& anchor) {
    if (m_panelAsWindow) {
        showPanelWindow();
        return;
    }
    closePanel();
    auto* view = new MenuBarView(*m_serviceController, updateController());
    const QRect frame = panelFrameOnScreen(anchor);
    QWidget* panel = newPanelWindow(view, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Without a frame or, on X11 without a compositor, a shadow, the panel needs an edge of its own
    // to stand out from a light desktop.
    new PanelEdge(panel);
    panel->setGeometry(frame);
    panel->show();
    // Unlike a non-activating panel on macOS, a window here must take the focus for its port field to
    // take typing, and losing the focus is how a click elsewhere shows.
    panel->raise();
    panel->activateWindow();
    QTimer::singleShot(0, panel, [panel, frame] { panel->setGeometry(frame); });
    // Escape closes it, as it closes a menu.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), panel);
    connect(escape, &QShortcut::activated, this, &AppDelegate::closePanel);
    m_menuPanel = panel;
    m_menuBarView = view;
}

void AppDelegate::showPanelWindow() {
    closePanel();
    auto* view = new MenuBarView(*m_serviceController, updateController());
    QWidget* panel = newPanelWindow(view, Qt::Window);
    panel->installEventFilter(this);
    panel->show();
    m_menuPanel = panel;
    m_menuBarView = view;
}

void AppDelegate::closePanel() {
    if (m_menuPanel) {
        m_menuPanel->removeEventFilter(this);
        m_menuPanel->hide();
        m_menuPanel->deleteLater();
    }
    m_menuPanel = nullptr;
    m_menuBarView = nullptr;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    // The window is the only way back to the companion when there is no status area: closing it
    // ends the companion (the server runs on without it).
    if (m_panelAsWindow && watched == m_menuPanel && event->type() == QEvent::Close)
        QCoreApplication::quit();
    return QObject::eventFilter(watched, event);
}
