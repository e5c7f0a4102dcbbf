#pragma once

#include <memory>
#include <optional>
#include <plist/plist.h>
#include <string>
#include <string_view>

namespace launchd {

struct PlistDeleter {
    void operator()(void* node) const {
        if (node)
            plist_free(node);
    }
};

// An owned property-list tree.
using Plist = std::unique_ptr<void, PlistDeleter>;

// Any encoding libplist reads (XML or binary); empty on a parse failure.
Plist parsePlist(std::string_view bytes);
std::string toXml(plist_t node);

// Typed reads that answer nothing on a missing node or a type mismatch.
std::optional<std::string> stringValue(plist_t node);
std::optional<bool> boolValue(plist_t node);
bool isDict(plist_t node);
bool isArray(plist_t node);

} // namespace launchd
