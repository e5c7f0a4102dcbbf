#pragma once

#include <string>

namespace launchd {

// The freedesktop autostart entry that runs `<launchd> login` when the user logs in, so the
// agents in ~/Library/LaunchAgents load as they would under launchd.
std::string autostartEntryPath();
std::string autostartEntry(const std::string& launchdProgram);

// Writes the entry unless one is there already (a user may have edited or disabled it).
void installAutostartEntry(const std::string& launchdProgram);

} // namespace launchd
