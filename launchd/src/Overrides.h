#pragma once

#include <optional>
#include <string>

namespace launchd {

// enable/disable, kept like launchd's overrides in a file that outlives the session:
// $XDG_STATE_HOME (else ~/.local/state)/astrelo-launchd/overrides.plist, a dictionary of
// label to Disabled flag.
std::string overridesPath();
bool isDisabled(const std::string& label);
// Why the change could not be kept, or nothing.
std::optional<std::string> setDisabled(const std::string& label, bool disabled);

} // namespace launchd
