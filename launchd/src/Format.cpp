/*
 * Renders a loaded job and its status as the text of launchctl's list and print commands.
 * formatList writes a dictionary with quoted strings, while formatPrint writes unquoted "name =
 * value" lines under the domain and label. Both read programArguments.front(), relying on the job
 * parsers, which refuse a job without arguments.
 */
#include "Format.h"

#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace launchd {

namespace {

// Escapes only double quotes and backslashes: a"b becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

std::string exitDescription(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        int signal = WTERMSIG(waitStatus);
        const char* name = strsignal(signal);
        // strsignal may return null for an unknown number, hence the fallback name.
        return "last terminating signal = " + std::string(name ? name : "Unknown signal") + ": " +
               std::to_string(signal);
    }
    int code = WEXITSTATUS(waitStatus);
    // Exit code 78 is labelled EX_CONFIG, the sysexits code for a configuration error.
    return "last exit code = " + std::to_string(code) + (code == 78 ? ": EX_CONFIG" : "");
}

} // namespace

std::string formatList(const LoadedJob& loaded) {
    const Job& job = loaded.job;
    std::string text = "{\n";
    if (job.standardOutPath)
        text += "\t\"StandardOutPath\" = " + quoted(*job.standardOutPath) + ";\n";
    text += "\t\"LimitLoadToSessionType\" = \"Aqua\";\n";
    if (job.standardErrorPath)
        text += "\t\"StandardErrorPath\" = " + quoted(*job.standardErrorPath) + ";\n";
    text += "\t\"Label\" = " + quoted(job.label) + ";\n";
    text += std::string("\t\"OnDemand\" = ") + (job.keepAlive ? "false" : "true") + ";\n";
    // The raw wait status, not the exit code: an exit code of 1 reads as 256. A job that never
    // exited shows 0.
    text += "\t\"LastExitStatus\" = " + std::to_string(loaded.status.lastWaitStatus.value_or(0)) + ";\n";
    // Only a positive pid counts as running, so "PID" is left out both when pid is 0 and when it
    // is negative.
    if (loaded.status.pid > 0)
        text += "\t\"PID\" = " + std::to_string(loaded.status.pid) + ";\n";
    text += "\t\"Program\" = " + quoted(job.programArguments.front()) + ";\n";
    text += "\t\"ProgramArguments\" = (\n";
    for (const auto& argument : job.programArguments)
        text += "\t\t" + quoted(argument) + ";\n";
    text += "\t);\n";
    text += "};\n";
    return text;
}

std::string formatPrint(const LoadedJob& loaded, uid_t uid) {
    const Job& job = loaded.job;
    const JobStatus& status = loaded.status;
    std::string domain = "gui/" + std::to_string(uid);
    std::string text = domain + "/" + job.label + " = {\n";
    text += std::string("\tactive count = ") + (status.pid > 0 ? "1" : "0") + "\n";
    text += "\tpath = " + job.path + "\n";
    text += "\ttype = LaunchAgent\n";
    text += std::string("\tstate = ") + (status.pid > 0 ? "running" : "not running") + "\n\n";
    text += "\tprogram = " + job.programArguments.front() + "\n";
    text += "\targuments = {\n";
    for (const auto& argument : job.programArguments)
        text += "\t\t" + argument + "\n";
    text += "\t}\n\n";
    // A job without a WorkingDirectory is shown as running in "/".
    text += "\tworking directory = " + job.workingDirectory.value_or("/") + "\n\n";
    if (job.standardOutPath)
        text += "\tstdout path = " + *job.standardOutPath + "\n";
    if (job.standardErrorPath)
        text += "\tstderr path = " + *job.standardErrorPath + "\n";
    text += "\tdefault environment = {\n\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n\t}\n\n";
    text += "\tenvironment = {\n";
    for (const auto& [name, value] : job.environment)
        text += "\t\t" + name + " => " + value + "\n";
    text += "\t}\n\n";
    text += "\tdomain = " + domain + "\n";
    text += "\truns = " + std::to_string(status.runs) + "\n";
    if (status.pid > 0)
        text += "\tpid = " + std::to_string(status.pid) + "\n";
    // A signal death prints its name and number; a normal exit prints its code; no wait status
    // prints "(never exited)".
    text += "\t" +
            (status.lastWaitStatus ? exitDescription(*status.lastWaitStatus)
                                   : "last exit code = (never exited)") +
            "\n";
    if (!status.spawnError.empty())
        text += "\tlast spawn error = " + status.spawnError + "\n";
    // Flags are joined with " | ": both set gives "runatload | keepalive", and neither leaves the
    // line out.
    std::string properties;
    if (job.runAtLoad)
        properties = "runatload";
    if (job.keepAlive)
        properties += std::string(properties.empty() ? "" : " | ") + "keepalive";
    if (!properties.empty())
        text += "\tproperties = " + properties + "\n";
    text += "}\n";
    return text;
}

} // namespace launchd
