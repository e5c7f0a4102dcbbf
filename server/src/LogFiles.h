#pragma once

#include <filesystem>
#include <optional>

namespace astrelo {

// Empties stdout.log and stderr.log in ~/Library/Logs/Astrelo, where the companion's launch
// agent sends our two streams, so that they hold this run only. Called once this run holds the
// port, so that a start that fails leaves the running server's logs alone. Files that do not
// exist stay absent; links are not followed.
void emptyStreamLogs(const std::optional<std::filesystem::path>& home);

} // namespace astrelo
