#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace launchd {

// What a property list may grow to once parsed. libplist builds the whole tree, recursively,
// and expands every reference a binary list makes: a few KiB that reference each other can
// stand for more values than memory holds, and deep nesting overflows its stack. An agent's
// list is a dictionary of a few dozen values, two or three levels deep.
struct PlistLimits {
    size_t values = 1 << 18;      // every value, keys included
    size_t depth = 64;            // nesting of dictionaries and arrays
    size_t payloadBytes = 8 << 20; // text and data, after every reference is expanded
};

// Why `bytes` (XML or binary, as libplist tells them apart) would grow past `limits` or cannot
// be read at all; nothing when libplist may parse it. One pass over the text, and over each
// binary object once, without recursion.
std::optional<std::string> exceedsPlistLimits(std::string_view bytes, const PlistLimits& limits = {});

} // namespace launchd
