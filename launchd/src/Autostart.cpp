/*
 * Builds, finds and keeps current the desktop autostart entry that runs the launchd program with
 * "login". A new entry is written whole. An existing one is read back, and only its first Exec
 * line is swapped, so the rest of the file stays as it was. The file is rewritten only when that
 * line names another program.
 */
#include "Autostart.h"

#include "Files.h"

#include <cstdlib>
#include <unistd.h>

namespace launchd {

namespace {

// The Exec key's quoting rules: a quoted argument escapes ", `, $ and \, and the value as a
// whole escapes \ once more; % is doubled.
std::string quoteExecArgument(const std::string& argument) {
    // Each backslash becomes four, and each of ", ` and $ gets two backslashes before it. Each %
    // is doubled. For example, /Apps/a$b%c becomes "/Apps/a\\$b%%c".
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
    // XDG_CONFIG_HOME counts only when it is an absolute path. Otherwise HOME/.config is used, and
    // an unset HOME gives /.config.
    if (configHome && *configHome == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/autostart/astrelo-launchd.desktop";
}

namespace {

std::string execLine(const std::string& launchdProgram) {
    return "Exec=" + quoteExecArgument(launchdProgram) + " login";
}

} // namespace

std::string autostartEntry(const std::string& launchdProgram) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Astrelo launch agents\n"
           "Comment=Loads the launch agents in ~/Library/LaunchAgents\n" +
           execLine(launchdProgram) +
           "\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> refreshedAutostartEntry(const std::string& entry,
                                                   const std::string& launchdProgram) {
    std::string wanted = execLine(launchdProgram);
    // The match is only at the start of a line, so a TryExec= key is never taken for Exec, and
    // only the first Exec line is used. With no Exec line at all, a whole fresh entry replaces the
    // file.
    size_t at = entry.starts_with("Exec=") ? 0 : entry.find("\nExec=");
    if (at == std::string::npos)
        return autostartEntry(launchdProgram);
    // Step past the newline that find matched, so the line starts at E.
    if (at != 0)
        ++at;
    size_t end = entry.find('\n', at);
    // An Exec line at the very end with no newline runs to the end of the text.
    size_t length = (end == std::string::npos ? entry.size() : end) - at;
    if (entry.compare(at, length, wanted) == 0)
        return std::nullopt;
    return std::string(entry).replace(at, length, wanted);
}

std::optional<std::string> installAutostartEntry(const std::string& launchdProgram) {
    std::string path = autostartEntryPath();
    auto cannotWrite = [&] { return "cannot write the login entry " + path + ": " + errorText(errno); };
    // Any failure of access, not only absence, takes this path, which creates the folders and
    // writes a fresh entry.
    if (::access(path.c_str(), F_OK) != 0) {
        if (!makeDirs(parentDir(path), 0755) || !writeFileAtomic(path, autostartEntry(launchdProgram), 0644))
            return cannotWrite();
        return std::nullopt;
    }
    auto current = readFile(path);
    if (!current.ok)
        return "cannot read the login entry " + path + ": " + current.reason;
    // Rewritten only when the Exec line differs, so an entry that is already current is left
    // untouched.
    if (auto refreshed = refreshedAutostartEntry(current.bytes, launchdProgram))
        if (!writeFileAtomic(path, *refreshed, 0644))
            return cannotWrite();
    return std::nullopt;
}

} // namespace launchd
