#pragma once

#include "service/AgentControl.h"
#include "service/AgentLaunchctl.h"
#include "service/AgentPlist.h"
#include "service/DiagnosticsCollection.h"
#include "service/LaunchFacts.h"
#include "service/OperationQueue.h"
#include "service/PlistWatcher.h"
#include "service/ServiceSetup.h"
#include "service/StartupReconciliation.h"

struct CompanionEnvironment;
class ServiceState;

// The parts of the service, each taking what it needs of the environment, wired to one published
// state: the service controller is made of them, and tests reach each of them here.
class ServiceParts {
public:
    ServiceParts(ServiceState& state, const CompanionEnvironment& environment);
    ServiceParts(const ServiceParts&) = delete;
    ServiceParts& operator=(const ServiceParts&) = delete;

    // The first steps of the companion's start-up: publishes whether the agent's property list
    // exists and, when it does, lets a local address follow its port and watches it.
    void loadAgentState();

    ServiceState& state;
    // Operations run through it one after the other (the parts' own methods do not queue).
    OperationQueue operations;
    AgentLaunchctl launchctl;
    AgentPlist plist;
    LaunchFacts facts;
    PlistWatcher watcher;
    AgentControl control;
    ServiceSetup setup;
    StartupReconciliation reconciliation;
    DiagnosticsCollection diagnostics;
};
