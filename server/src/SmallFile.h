#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace astrelo {

struct SmallFile {
    std::optional<std::string> text;
    std::string problem; // why there is no text: missing, not a plain file, too large, unreadable
};

// Reads a plain file of at most `maxBytes`. Anything larger, or anything but a plain file (a
// pipe would hold the reader up), is refused without being read.
SmallFile readSmallFile(const std::filesystem::path& path, size_t maxBytes);

} // namespace astrelo
