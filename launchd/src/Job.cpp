/*
 * Converts a Job to and from the line-based copy kept in the state folder, and checks labels and
 * crash signals. serializeJob writes one "Key=value" line per field, escaping each value with
 * escaped(). parseLoadedJob reads the lines back, undoing the escapes with unescaped(), and splits
 * environment entries at nameEnd(). It then applies the same label and program checks that refuse
 * a property list.
 */
#include "Job.h"

#include "KeyValueLines.h"

#include <csignal>

namespace launchd {

namespace {

// One value a line: a backslash, a newline or a carriage return in it is escaped, and '=' too
// where the text is a name that a value follows.
std::string escaped(std::string_view value, bool name = false) {
    std::string text;
    text.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (name && c == '=')
            text += "\\=";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else
            text += c;
    }
    return text;
}

std::string unescaped(std::string_view text) {
    std::string value;
    value.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            value += text[i];
            continue;
        }
        char next = text[++i];
        // Any other escaped character stands for itself, so "\=" gives "=" and "\\" gives "\".
        value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return value;
}

// Where an escaped "name=value" splits: the first '=' that no backslash escapes.
size_t nameEnd(std::string_view text) {
    // Skipping the character after each backslash keeps "\=" and "\\" from being taken as the
    // split. For A\=B=x the split is the second '=', giving name "A=B" and value "x".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '=')
            return i;
    }
    return std::string_view::npos;
}

} // namespace

bool isSafeLabel(std::string_view label) {
    // Refuses empty names, "." and "..", and any '/' or NUL, so a label can only name a file
    // directly inside the state folder.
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

std::string serializeJob(const Job& job) {
    std::string text;
    auto line = [&](const char* key, std::string_view value) {
        text += key;
        text += '=';
        text += escaped(value);
        text += '\n';
    };
    line("Label", job.label);
    for (const auto& argument : job.programArguments)
        line("Argument", argument);
    for (const auto& [name, value] : job.environment)
        text += "Environment=" + escaped(name, true) + "=" + escaped(value) + "\n";
    if (job.workingDirectory)
        line("WorkingDirectory", *job.workingDirectory);
    if (job.standardOutPath)
        line("StandardOutPath", *job.standardOutPath);
    if (job.standardErrorPath)
        line("StandardErrorPath", *job.standardErrorPath);
    line("RunAtLoad", job.runAtLoad ? "1" : "0");
    line("KeepAlive", job.keepAlive ? "1" : "0");
    line("KeepAliveAlways", job.keepAliveAlways ? "1" : "0");
    line("KeepAliveCrashed", job.keepAliveCrashed ? "1" : "0");
    line("Path", job.path);
    return text;
}

std::optional<Job> parseLoadedJob(std::string_view text) {
    Job job;
    // For single-valued keys a later line overwrites an earlier one. Argument lines append, so the
    // program arguments keep their file order. Unknown keys are ignored.
    forEachKeyValueLine(text, [&job](std::string_view key, std::string_view escapedValue) {
        if (key == "Environment") {
            auto split = nameEnd(escapedValue);
            // An environment line with no unescaped '=' is dropped.
            if (split != std::string_view::npos)
                job.environment[unescaped(escapedValue.substr(0, split))] =
                    unescaped(escapedValue.substr(split + 1));
            return;
        }
        std::string value = unescaped(escapedValue);
        if (key == "Label") {
            job.label = value;
        } else if (key == "Argument") {
            job.programArguments.push_back(std::move(value));
        } else if (key == "WorkingDirectory") {
            job.workingDirectory = value;
        } else if (key == "StandardOutPath") {
            job.standardOutPath = value;
        } else if (key == "StandardErrorPath") {
            job.standardErrorPath = value;
        } else if (key == "RunAtLoad") {
            // Only the exact text "1" sets a flag; anything else reads as false.
            job.runAtLoad = value == "1";
        } else if (key == "KeepAlive") {
            job.keepAlive = value == "1";
        } else if (key == "KeepAliveAlways") {
            job.keepAliveAlways = value == "1";
        } else if (key == "KeepAliveCrashed") {
            job.keepAliveCrashed = value == "1";
        } else if (key == "Path") {
            job.path = value;
        }
    });
    // These are the same conditions parseJob enforces, so a copy edited or damaged on disk cannot
    // reach the formatters with no program.
    if (!isSafeLabel(job.label) || job.programArguments.empty() || job.programArguments.front().empty())
        return std::nullopt;
    return job;
}

} // namespace launchd
