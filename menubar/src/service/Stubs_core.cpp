// Placeholder definitions until the plist watcher and writer land.
#include "platform/FileObjectWatcher.h"
#include "service/ServiceController.h"

// These three plist-watcher calls and the agent write do nothing, so an install writes no property
// list.
void ServiceController::startWatchingPlist() {}
void ServiceController::cancelPlistWatcher() {}
void ServiceController::handlePlistEvent(int) {}
void ServiceController::writeAgentPlist(const QString&) {}
// A function-local static gives each caller a reference to the same empty map, so no environment
// defaults are added.
const QMap<QString, QString>& ServicePolicy::runtimeOptionDefaults() {
    static const QMap<QString, QString> defaults;
    return defaults;
}
// Every argument is ignored and the result is an empty map.
QVariantMap ServicePolicy::buildAgentPlist(const std::optional<QVariantMap>&, const QString&, const QString&,
                                           const QString&, const QString&, const QMap<QString, QString>&) {
    return {};
}
