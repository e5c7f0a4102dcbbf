#pragma once

#include <QString>

// The server's launch agent as launchd knows it: the label of its job, the name of its property
// list, and the subsystem of the companion's log.
inline const QString agentLabel = QStringLiteral("com.astrelo.app");
