// Placeholder definitions until the diagnostics commands land.
#include "platform/DiagnosticCommands.h"
DiagnosticCommands DiagnosticCommands::forThisSystem() { return {}; }
