// Placeholder definitions until the diagnostics report lands.
#include "service/ServiceController.h"
QCoro::Task<QString> ServiceController::collectDiagnostics() { co_return QString(); }
QCoro::Task<void> ServiceController::showDiagnosticsReport() { co_return; }
