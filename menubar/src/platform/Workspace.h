#pragma once

#include <QUrl>

// The desktop around the app: opening addresses and files with their default application, and
// bringing the app to the front.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void activateApp() = 0;
};

class DesktopWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl& url) override;
    void activateApp() override;
};
