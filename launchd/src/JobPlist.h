#pragma once

#include "Job.h"

#include <optional>
#include <string>
#include <string_view>

namespace launchd {

struct JobParse {
    std::optional<Job> job;
    std::string error; // why the property list was refused
};

// Reads an agent property list (XML or binary). Keys of the wrong type are ignored, as launchd
// does, except the two a job cannot run without.
JobParse parseJob(std::string_view bytes);

} // namespace launchd
