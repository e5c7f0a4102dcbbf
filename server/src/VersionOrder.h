#pragma once

#include <optional>
#include <string_view>

namespace astrelo {

// Orders release versions as "1.2.10" > "1.2.9" and "1.2.0" > "1.2.0-beta.2" > "1.2.0-beta.1";
// missing parts count as zero and "+build" metadata is ignored. Negative, zero or positive as
// a is older than, the same as or newer than b; empty when either is not a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

} // namespace astrelo
