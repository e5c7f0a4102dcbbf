/*
 * Turns an agent property list into a Job. Label and ProgramArguments must be present and valid,
 * or the whole list is refused with a reason. Optional keys of the wrong type are read as absent.
 * KeepAlive is read either as a boolean or as a dictionary, and sets the three keep-alive flags of
 * Job.
 */
#include "JobPlist.h"

#include "Plist.h"

#include <cstdlib>

namespace launchd {

JobParse parseJob(std::string_view bytes) {
    PlistParse parsed = parsePlist(bytes);
    if (!parsed.root)
        return {std::nullopt, parsed.error};
    plist_t dict = parsed.root.get();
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
    if (!isArray(arguments))
        return {std::nullopt, "no ProgramArguments"};
    bool allText = true;
    // The callback returns whether the item was a string, and allText keeps the result for the
    // item it saw last. A non-string argument makes the whole list fail.
    forEachItem(arguments, [&](plist_t item) {
        auto argument = stringValue(item);
        if (argument)
            job.programArguments.push_back(std::move(*argument));
        allText = argument.has_value();
        return allText;
    });
    if (!allText)
        return {std::nullopt, "ProgramArguments holds a value that is not a string"};
    if (job.programArguments.empty())
        return {std::nullopt, "no ProgramArguments"};
    if (job.programArguments.front().empty())
        return {std::nullopt, "the program path is empty"};

    job.workingDirectory = stringValue(plist_dict_get_item(dict, "WorkingDirectory"));
    job.standardOutPath = stringValue(plist_dict_get_item(dict, "StandardOutPath"));
    job.standardErrorPath = stringValue(plist_dict_get_item(dict, "StandardErrorPath"));
    job.runAtLoad = boolValue(plist_dict_get_item(dict, "RunAtLoad")).value_or(false);

    plist_t environment = plist_dict_get_item(dict, "EnvironmentVariables");
    if (isDict(environment)) {
        plist_dict_iter it = nullptr;
        // Environment keys and the iterator are released with free once read; values that are not
        // strings are skipped.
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
    // A dictionary sets keepAlive, plus keepAliveCrashed when Crashed is true, but never
    // keepAliveAlways. A boolean true sets both keepAlive and keepAliveAlways, and false clears
    // both. Any other type leaves all three false.
    if (isDict(keepAlive)) {
        job.keepAlive = true;
        job.keepAliveCrashed = boolValue(plist_dict_get_item(keepAlive, "Crashed")).value_or(false);
    } else if (auto flag = boolValue(keepAlive)) {
        job.keepAlive = *flag;
        job.keepAliveAlways = *flag;
    }

    return {std::move(job), {}};
}

} // namespace launchd
