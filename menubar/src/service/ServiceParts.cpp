#include "service/ServiceParts.h"

#include "platform/CompanionEnvironment.h"
#include "service/ServiceState.h"

namespace {

DiagnosticsCollection::Places diagnosticsPlaces(const CompanionEnvironment& environment) {
    DiagnosticsCollection::Places places;
    places.homeDir = environment.homeDir;
    places.tempDir = environment.tempDir;
    places.sharedTempFolder = environment.sharedTempFolder;
    places.tools = environment.diagnostics;
    places.runner = environment.runner;
    places.workspace = environment.workspace;
    places.alerts = environment.alerts;
    return places;
}

} // namespace

ServiceParts::ServiceParts(ServiceState& serviceState, const CompanionEnvironment& environment)
    : state(serviceState),
      operations({[&serviceState] { serviceState.beginOperation(); }, [&serviceState] { serviceState.endOperation(); }}),
      launchctl(environment.runner, environment.launchctlPath, environment.userId),
      plist(environment.homeDir),
      facts(plist, environment.bundle, environment.legacyServerFolder, environment.defaults),
      watcher(plist.agentPlistPath(), environment.plistRearmDelay), control(state, launchctl, plist, environment.pause),
      setup(state, control, watcher, facts, {environment.defaults, environment.loginItem, environment.fileChooser}),
      reconciliation(state, control, setup, facts, environment.defaults),
      diagnostics(state, launchctl, plist, diagnosticsPlaces(environment)) {
    QObject::connect(&watcher, &PlistWatcher::changed, &control, &AgentControl::plistChanged);
}

void ServiceParts::loadAgentState() {
    state.setIsPlistInstalled(plist.exists());
    if (state.isPlistInstalled()) {
        control.followAgentPort();
        watcher.startWatchingPlist();
    }
}
