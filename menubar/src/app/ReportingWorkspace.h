#pragma once

#include "platform/Workspace.h"

#include <memory>

class Alerts;

// The desktop's workspace, telling the user when no program opens a file the app wrote for them
// (the diagnostics report): where the file is, so that they can open it another way. An address
// that no browser opens is not reported: the panel shows it already.
class ReportingWorkspace final : public Workspace {
public:
    ReportingWorkspace(std::shared_ptr<Workspace> desktop, std::shared_ptr<Alerts> alerts);
    bool openUrl(const QUrl& url) override;
    void activateApp() override;

private:
    std::shared_ptr<Workspace> m_desktop;
    std::shared_ptr<Alerts> m_alerts;
};
