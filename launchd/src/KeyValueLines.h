#pragma once

#include <string_view>

namespace launchd {

// The state folder's text files hold one "key=value" a line; lines without "=" are passed over.
template <typename Visit> void forEachKeyValueLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto equals = line.find('=');
        if (equals != std::string_view::npos)
            visit(line.substr(0, equals), line.substr(equals + 1));
    }
}

} // namespace launchd
