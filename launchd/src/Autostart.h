#pragma once

#include <optional>
#include <string>

namespace launchd {

// The freedesktop autostart entry that runs `<launchd> login` when the user logs in, so the
// agents in ~/Library/LaunchAgents load as they would under launchd.
std::string autostartEntryPath();
std::string autostartEntry(const std::string& launchdProgram);

// The entry with its Exec line naming `launchdProgram`, or nothing when it does already. Only
// that line changes: the rest may hold the user's edits (Hidden=true, for one).
std::optional<std::string> refreshedAutostartEntry(const std::string& entry,
                                                   const std::string& launchdProgram);

// Writes the entry, or points it at `launchdProgram` when the app folder has moved since.
// Answers why it could not, or nothing.
std::optional<std::string> installAutostartEntry(const std::string& launchdProgram);

} // namespace launchd
