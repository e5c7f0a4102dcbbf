/*
 * Opens addresses through QDesktopServices and brings the app forward by raising and activating
 * each visible top-level window; hidden ones stay hidden.
 */
#include "platform/Workspace.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QWindow>

bool DesktopWorkspace::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void DesktopWorkspace::activateApp() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible()) {
            window->raise();
            window->requestActivate();
        }
    }
}
