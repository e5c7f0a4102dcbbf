/*
 * Wraps libplist so that callers own trees and strings without handling its C memory rules.
 * parsePlist refuses oversized or over-limit input before libplist builds anything, toXml and
 * stringValue copy the text libplist allocates into std::string and free it, and the typed readers
 * answer nothing for a null node or another type.
 */
#include "Plist.h"

#include "PlistBounds.h"

#include <cstdlib>
#include <limits>

namespace launchd {

PlistParse parsePlist(std::string_view bytes) {
    // plist_from_memory takes a uint32_t length, so a longer input is refused rather than cut
    // short.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return {{}, "not a property list"};
    if (auto error = exceedsPlistLimits(bytes))
        return {{}, *error};
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return {{}, "not a property list"};
    return {Plist(root), {}};
}

std::string toXml(plist_t node) {
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &text, &length);
    std::string result = text ? std::string(text, length) : std::string();
    if (text)
        plist_to_xml_free(text);
    return result;
}

std::optional<std::string> stringValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    // A string node without text reads as an empty string, not as nothing.
    if (!text)
        return std::string();
    std::string result(text);
    std::free(text);
    return result;
}

std::optional<bool> boolValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

bool isDict(plist_t node) {
    return node && plist_get_node_type(node) == PLIST_DICT;
}
bool isArray(plist_t node) {
    return node && plist_get_node_type(node) == PLIST_ARRAY;
}

} // namespace launchd
