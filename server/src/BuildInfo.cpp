/*
 * Reads this build's version and build number from package.json and finds the folder of the
 * running executable. readBuildInfo fills in what it can and does not fail; it gathers the reason
 * for each missing value in problem, joined by "; ".
 */
#include "BuildInfo.h"

#include "SmallFile.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace astrelo {

BuildInfo readBuildInfo(const std::filesystem::path& packageJson) {
    BuildInfo info;
    auto file = readSmallFile(packageJson, maxPackageJsonBytes);
    if (!file.text) {
        info.problem = "cannot read " + packageJson.string() + ": " + file.problem;
        return info;
    }
    auto root = nlohmann::json::parse(*file.text, nullptr, false);
    if (!root.is_object()) {
        info.problem = packageJson.string() + " does not hold a JSON object";
        return info;
    }
    if (auto it = root.find("version"); it != root.end() && it->is_string())
        info.version = it->get<std::string>();
    else
        info.problem = "package.json has no text version";

    if (auto it = root.find("buildNumber"); it != root.end()) {
        // An integer parsed as unsigned above the int64 maximum, such as 9223372036854775808, is
        // not taken rather than wrapped.
        if (it->is_number_integer() &&
            !(it->is_number_unsigned() &&
              it->get<std::uint64_t>() >
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            info.buildNumber = it->get<std::int64_t>();
        else if (it->is_number_float()) {
            double value = it->get<double>();
            // 7.0 is a whole number; 2^63 and beyond are not in range.
            if (value >= -9.2233720368547758e18 && value < 9.2233720368547758e18 &&
                std::trunc(value) == value)
                info.buildNumber = static_cast<std::int64_t>(value);
        }
    }
    // Example: with neither value present, problem becomes "package.json has no text version;
    // package.json has no whole buildNumber".
    if (!info.buildNumber)
        info.problem +=
            std::string(info.problem.empty() ? "" : "; ") + "package.json has no whole buildNumber";
    return info;
}

std::filesystem::path executableDir() {
#ifdef __APPLE__
    uint32_t size = 0;
    // A first call with a null buffer reports the needed size in size; the second call fills the
    // path.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0)
        throw std::runtime_error("cannot find the running executable");
    // Cuts the string at the first null byte so the path carries no trailing zero bytes.
    path.resize(std::strlen(path.c_str()));
    return std::filesystem::canonical(path).parent_path();
#else
    // On Linux, /proc/self/exe is a symbolic link to the running binary.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

} // namespace astrelo
