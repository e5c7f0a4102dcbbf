#pragma once

#include "platform/BundleInfo.h"
#include "service/AgentJob.h"
#include "service/AgentPlist.h"
#include "service/ServicePolicy.h"

#include <QString>
#include <memory>
#include <optional>

class UserDefaults;

// The facts the start-up decision is made from, gathered from the app folder, the agent's
// property list, the restart marker in the data folder and the user's defaults. Nothing here is
// ever an error: whatever cannot be read counts as missing.
class LaunchFacts {
public:
    // True once the user removed the service, until an agent exists again.
    static inline const QString serviceRemovedByUserKey = QStringLiteral("astrelo.serviceRemovedByUser");
    // The companion build that last ran the start-up reconciliation.
    static inline const QString serviceBuildKey = QStringLiteral("astrelo.serviceBuild");

    LaunchFacts(AgentPlist plist, BundleInfo bundle, QString legacyServerFolder,
                std::shared_ptr<UserDefaults> defaults);

    // The first executable server program in the app folder's Contents/Helpers, then in the
    // legacy folder, by the names in ServicePolicy::serverProgramNames in order.
    std::optional<QString> findBundledServer() const;
    // Whether the marker an update leaves in the agent's data folder is there; it is removed.
    bool consumeRestartMarker() const;
    // Everything the decision needs, once per start. Removes the restart marker, and clears the
    // removed-by-user flag when the agent is installed.
    // `loaded` is the job launchd holds for the agent, when it holds one.
    ServicePolicy::LaunchState gatherLaunchState(bool plistInstalled,
                                                 const std::optional<AgentJob>& loaded = std::nullopt) const;

private:
    AgentPlist m_plist;
    BundleInfo m_bundle;
    QString m_legacyServerFolder;
    std::shared_ptr<UserDefaults> m_defaults;
};
