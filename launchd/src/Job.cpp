#include "Job.h"

#include "Plist.h"

#include <csignal>
#include <cstdlib>

namespace launchd {

namespace {

constexpr const char* kSourcePathKey = "AstreloLoadedFrom";

} // namespace

bool isSafeLabel(std::string_view label) {
    return !label.empty() && label.size() <= 200 && label != "." && label != ".." &&
           label.find('/') == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

bool isCrashSignal(int signal) {
    switch (signal) {
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV:
    case SIGSYS:
    case SIGTRAP:
        return true;
    default:
        return false;
    }
}

JobParse parseJob(std::string_view bytes) {
    Plist root = parsePlist(bytes);
    if (!root)
        return {std::nullopt, "not a property list"};
    plist_t dict = root.get();
    if (!isDict(dict))
        return {std::nullopt, "the root of the property list is not a dictionary"};

    Job job;
    auto label = stringValue(plist_dict_get_item(dict, "Label"));
    if (!label || label->empty())
        return {std::nullopt, "no Label"};
    if (!isSafeLabel(*label))
        return {std::nullopt, "invalid Label: " + *label};
    job.label = *label;

    plist_t arguments = plist_dict_get_item(dict, "ProgramArguments");
    if (!isArray(arguments) || plist_array_get_size(arguments) == 0)
        return {std::nullopt, "no ProgramArguments"};
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
        auto argument = stringValue(plist_array_get_item(arguments, i));
        if (!argument)
            return {std::nullopt, "ProgramArguments holds a value that is not a string"};
        job.programArguments.push_back(*argument);
    }
    if (job.programArguments.front().empty())
        return {std::nullopt, "the program path is empty"};

    job.workingDirectory = stringValue(plist_dict_get_item(dict, "WorkingDirectory"));
    job.standardOutPath = stringValue(plist_dict_get_item(dict, "StandardOutPath"));
    job.standardErrorPath = stringValue(plist_dict_get_item(dict, "StandardErrorPath"));
    job.runAtLoad = boolValue(plist_dict_get_item(dict, "RunAtLoad")).value_or(false);

    plist_t environment = plist_dict_get_item(dict, "EnvironmentVariables");
    if (isDict(environment)) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(environment, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(environment, it, &key, &value);
            if (!key)
                break;
            if (auto text = stringValue(value))
                job.environment[key] = *text;
            std::free(key);
        }
        std::free(it);
    }

    plist_t keepAlive = plist_dict_get_item(dict, "KeepAlive");
    if (isDict(keepAlive)) {
        job.keepAlive = true;
        job.keepAliveCrashed = boolValue(plist_dict_get_item(keepAlive, "Crashed")).value_or(false);
    } else if (auto flag = boolValue(keepAlive)) {
        job.keepAlive = *flag;
    }

    job.path = stringValue(plist_dict_get_item(dict, kSourcePathKey)).value_or("");
    return {std::move(job), {}};
}

std::string serializeJob(const Job& job) {
    Plist root(plist_new_dict());
    plist_t dict = root.get();
    plist_dict_set_item(dict, "Label", plist_new_string(job.label.c_str()));
    plist_t arguments = plist_new_array();
    for (const auto& argument : job.programArguments)
        plist_array_append_item(arguments, plist_new_string(argument.c_str()));
    plist_dict_set_item(dict, "ProgramArguments", arguments);
    if (job.workingDirectory)
        plist_dict_set_item(dict, "WorkingDirectory", plist_new_string(job.workingDirectory->c_str()));
    if (job.standardOutPath)
        plist_dict_set_item(dict, "StandardOutPath", plist_new_string(job.standardOutPath->c_str()));
    if (job.standardErrorPath)
        plist_dict_set_item(dict, "StandardErrorPath", plist_new_string(job.standardErrorPath->c_str()));
    plist_t environment = plist_new_dict();
    for (const auto& [name, value] : job.environment)
        plist_dict_set_item(environment, name.c_str(), plist_new_string(value.c_str()));
    plist_dict_set_item(dict, "EnvironmentVariables", environment);
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(job.runAtLoad));
    if (job.keepAliveCrashed) {
        plist_t keepAlive = plist_new_dict();
        plist_dict_set_item(keepAlive, "Crashed", plist_new_bool(1));
        plist_dict_set_item(dict, "KeepAlive", keepAlive);
    } else if (job.keepAlive) {
        plist_dict_set_item(dict, "KeepAlive", plist_new_bool(1));
    }
    plist_dict_set_item(dict, kSourcePathKey, plist_new_string(job.path.c_str()));
    return toXml(dict);
}

} // namespace launchd
