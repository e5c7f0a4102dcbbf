// Placeholder definitions until the service operations land.
#include "service/ServiceController.h"

// Every start decides nothing, so no install, move or restart follows from it.
ServicePolicy::LaunchDecision ServicePolicy::decide(const LaunchState&) { return LaunchDecision::nothing; }
std::optional<qint64> ServicePolicy::readBuildNumber(const QString&) { return std::nullopt; }
// With no bundled server found, setUpService() is the path the user is left with.
std::optional<QString> ServiceController::findBundledServer() const { return std::nullopt; }
bool ServiceController::consumeRestartMarker() { return false; }
// The returned state holds only the defaults: plistInstalled false, programExists true, filePort
// 8080, and every optional empty.
ServicePolicy::LaunchState ServiceController::gatherLaunchState() { return {}; }
// At launch the only thing this does is refresh the status.
QCoro::Task<void> ServiceController::reconcileAtLaunch() { co_await refreshStatus(); }
// This and each service operation below finish at once and change no state.
QCoro::Task<void> ServiceController::installService(QString) { co_return; }
QCoro::Task<void> ServiceController::moveToBundledServer(QString) { co_return; }
QCoro::Task<void> ServiceController::restartServiceAfterUpdate() { co_return; }
QCoro::Task<void> ServiceController::startService() { co_return; }
QCoro::Task<void> ServiceController::stopService() { co_return; }
QCoro::Task<void> ServiceController::changePort(qint64) { co_return; }
QCoro::Task<void> ServiceController::uninstallService() { co_return; }
void ServiceController::setUpService() {}
QCoro::Task<void> ServiceController::setStartAtLogin(bool) { co_return; }
