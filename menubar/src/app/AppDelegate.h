#pragma once

#include "panel/MenuBarView.h"
#include "platform/CompanionEnvironment.h"
#include "update/UpdateController.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <memory>
#include <optional>

class QSystemTrayIcon;
class ServiceController;
class StatusArea;

// Owns the companion's two long-lived controllers, the status item and the panel under it.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Creates the service controller; its start() is the caller's.
    explicit AppDelegate(CompanionEnvironment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    ServiceController& serviceController() const { return *m_serviceController; }
    // Created on the first read, then kept until the program ends.
    UpdateController* updateController();
    bool hasUpdateController() const { return m_updateController != nullptr; }

    // Puts up the status item; where the desktop has no status area, shows the panel as a window.
    // The area is followed from then on: the item moves in when a tray appears, and the window
    // comes back when it goes.
    void applicationDidFinishLaunching(StatusArea& statusArea);
    void setStatusAreaAvailable(bool available);
    // A click on the item, whose frame on screen (top-left coordinates) is the anchor.
    void handleClick(const QRect& anchor);
    void showPanel(const QRect& anchor);
    void closePanel();
    // Another launch of the companion asked for the panel: it is shown, or brought forward.
    void presentPanel();

    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    QWidget* menuPanel() const { return m_menuPanel; }
    MenuBarView* menuBarView() const { return m_menuBarView; }
    bool showsPanelAsWindow() const { return m_panelAsWindow; }

    // The panel's frame on the screen for an anchor in top-left coordinates.
    static QRect panelFrameOnScreen(const QRect& anchor);

private:
    void useStatusArea(bool available);
    void showPanelWindow();
    // The item's frame on screen, or the pointer where the tray does not tell it.
    QRect itemAnchor() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<ServiceController> m_serviceController;
    QPointer<UpdateController> m_updateController;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    QPointer<QWidget> m_menuPanel;
    QPointer<MenuBarView> m_menuBarView;
    bool m_panelAsWindow = false;
    // Where the pointer was when the app lost the focus and that closed the panel.
    std::optional<QPoint> m_focusLostAt;
    QElapsedTimer m_focusLostClock;
};
