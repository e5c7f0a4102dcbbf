#include "app/AppDelegate.h"

#include "app/PanelGeometry.h"
#include "app/StatusItemImage.h"
#include "panel/MenuBarView.h"
#include "panel/PanelStyle.h"
#include "service/ServiceController.h"
#include "update/UpdateController.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A click on the item that lands right after the panel closed because the app lost the focus is
// the click that took the focus: it closed the panel and must not open it again.
constexpr qint64 clickThatClosedMs = 400;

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

} // namespace

AppDelegate::AppDelegate(CompanionEnvironment environment, QObject* parent)
    : QObject(parent), m_serviceController(std::make_unique<ServiceController>(std::move(environment))) {
    // The desktop's stand-in for a mouse-down in another application: the app stops being active.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive || m_panelAsWindow || !m_menuPanel || !m_menuPanel->isVisible())
            return;
        if (modalDialogRuns())
            return;
        closePanel();
        m_closedFromOutside.start();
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
        m_updateController = new UpdateController(provider, *m_serviceController, this);
    }
    return m_updateController;
}

void AppDelegate::applicationDidFinishLaunching(bool statusAreaAvailable) {
    m_statusItem.reset();
    if (!statusAreaAvailable) {
        // Without a status area the panel is the companion's only face: show it as a window.
        m_panelAsWindow = true;
        showPanelWindow();
        return;
    }
    m_statusItem = std::make_unique<QSystemTrayIcon>(trayImage());
    m_statusItem->setToolTip(QStringLiteral("Astrelo"));
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Unknown || reason == QSystemTrayIcon::MiddleClick)
                    return;
                QRect anchor = m_statusItem->geometry();
                // Some trays do not say where the item is; the click was just there.
                if (anchor.isEmpty())
                    anchor = QRect(QCursor::pos(), QSize(1, 1));
                handleClick(anchor);
            });
    m_statusItem->show();
}

void AppDelegate::handleClick(const QRect& anchor) {
    if (modalDialogRuns())
        return;
    if (m_menuPanel && m_menuPanel->isVisible()) {
        closePanel();
        return;
    }
    if (m_closedFromOutside.isValid() && m_closedFromOutside.elapsed() < clickThatClosedMs) {
        m_closedFromOutside.invalidate();
        return;
    }
    showPanel(anchor);
}

QRect AppDelegate::panelFrameOnScreen(const QRect& anchor) {
    QScreen* main = QGuiApplication::primaryScreen();
    if (!main)
        return PanelGeometry::panelFrame(anchor).toRect();
    const qreal mainHeight = main->geometry().height();
    const QRectF frame = PanelGeometry::flipped(
        PanelGeometry::panelFrame(PanelGeometry::flipped(QRectF(anchor), mainHeight)), mainHeight);
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    return PanelGeometry::movedInside(frame.toRect(), (screen ? screen : main)->availableGeometry());
}

static QWidget* newPanelWindow(MenuBarView* view, Qt::WindowFlags flags) {
    auto* panel = new QWidget(nullptr, flags);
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
    panel->setGeometry(frame);
    panel->show();
    // Unlike a non-activating panel on macOS, a window here must take the focus for its port field to
    // take typing, and losing the focus is how a click elsewhere shows.
    panel->raise();
    panel->activateWindow();
    QTimer::singleShot(0, panel, [panel, frame] { panel->setGeometry(frame); });
    m_menuPanel = panel;
    m_menuBarView = view;
}

void AppDelegate::showPanelWindow() {
    closePanel();
    auto* view = new MenuBarView(*m_serviceController, updateController());
    QWidget* panel = newPanelWindow(view, Qt::Window);
    panel->setWindowTitle(QStringLiteral("Astrelo"));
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
