#include "Autostart.h"

#include "Files.h"

#include <cstdlib>
#include <unistd.h>

namespace launchd {

namespace {

// The Exec key's quoting rules: a quoted argument escapes ", `, $ and \, and the value as a
// whole escapes \ once more; % is doubled.
std::string quoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '\\') {
            quoted += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string autostartEntryPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (configHome && *configHome == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/autostart/astrelo-launchd.desktop";
}

std::string autostartEntry(const std::string& launchdProgram) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Astrelo launch agents\n"
           "Comment=Loads the launch agents in ~/Library/LaunchAgents\n"
           "Exec=" +
           quoteExecArgument(launchdProgram) +
           " login\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void installAutostartEntry(const std::string& launchdProgram) {
    std::string path = autostartEntryPath();
    if (::access(path.c_str(), F_OK) == 0 || !makeDirs(parentDir(path), 0755))
        return;
    writeFileAtomic(path, autostartEntry(launchdProgram), 0644);
}

} // namespace launchd
