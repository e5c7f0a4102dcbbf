#pragma once

#include <cstdlib>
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

struct PlistParse {
    Plist root;
    std::string error; // why there is no tree
};

// Any encoding libplist reads (XML or binary), within PlistLimits' bounds: a list that would
// grow past them is refused before libplist sees it.
PlistParse parsePlist(std::string_view bytes);
std::string toXml(plist_t node);

// Typed reads that answer nothing on a missing node or a type mismatch.
std::optional<std::string> stringValue(plist_t node);
std::optional<bool> boolValue(plist_t node);
bool isDict(plist_t node);
bool isArray(plist_t node);

// Visits the items of an array in order, in one pass (plist_array_get_item walks the array
// from its start each time for binary lists).
template <typename Visit> void forEachItem(plist_t array, Visit&& visit) {
    plist_array_iter it = nullptr;
    plist_array_new_iter(array, &it);
    if (!it)
        return;
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(array, it, &item);
        if (!item || !visit(item))
            break;
    }
    std::free(it);
}

} // namespace launchd
