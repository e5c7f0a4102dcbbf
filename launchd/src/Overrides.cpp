/*
 * Keeps a dictionary of label to Disabled flag in a property-list file. readOverrides parses that
 * file and uses an empty dictionary when it is missing, unreadable or not a dictionary, so
 * isDisabled answers false for any label not listed. setDisabled creates the folder, takes a lock
 * beside the file, rereads it, sets one flag and rewrites the whole file atomically, so that two
 * changes made at once each keep the other's entries.
 */
#include "Overrides.h"

#include "Files.h"
#include "Plist.h"
#include "StateDir.h"

#include <cstdlib>

namespace launchd {

namespace {

Plist readOverrides() {
    auto file = readFile(overridesPath());
    Plist root = file.ok ? parsePlist(file.bytes).root : Plist();
    if (!isDict(root.get()))
        root.reset(plist_new_dict());
    return root;
}

} // namespace

std::string overridesPath() {
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    std::string base;
    // Only an absolute XDG_STATE_HOME is used; an empty or relative one falls back to HOME.
    if (stateHome && *stateHome == '/') {
        base = stateHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/state";
    }
    return base + "/astrelo-launchd/overrides.plist";
}

bool isDisabled(const std::string& label) {
    Plist root = readOverrides();
    return boolValue(plist_dict_get_item(root.get(), label.c_str())).value_or(false);
}

std::optional<std::string> setDisabled(const std::string& label, bool disabled) {
    std::string path = overridesPath();
    if (!makeDirs(parentDir(path), 0700))
        return "cannot write " + path + ": " + errorText(errno);
    FileLock lock(path + ".lock", kCommandLockLimit);
    if (!lock.locked())
        return lock.error();
    // Read only once the lock is held, so the rewrite includes entries other writers saved
    // meanwhile.
    Plist root = readOverrides();
    plist_dict_set_item(root.get(), label.c_str(), plist_new_bool(disabled));
    if (!writeFileAtomic(path, toXml(root.get()), 0600))
        return "cannot write " + path + ": " + errorText(errno);
    return std::nullopt;
}

} // namespace launchd
