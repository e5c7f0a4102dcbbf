/*
 * Writes and reads a job's status as "key=value" lines. formatStatus leaves out startTime when it
 * is zero and lastWaitStatus when it is unset. parseStatus leaves such missing keys at their
 * defaults, so an unset lastWaitStatus reads back as empty. Unknown keys are ignored.
 */
#include "JobStatus.h"

#include "KeyValueLines.h"

#include <charconv>

namespace launchd {

namespace {

template <typename T> T number(std::string_view text) {
    T value{};
    // from_chars leaves value untouched on failure, so text that is no number reads as 0. It stops
    // at the first non-digit, so "12x" reads as 12.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

std::string formatStatus(const JobStatus& status) {
    std::string text;
    text += "pid=" + std::to_string(status.pid) + "\n";
    if (status.startTime)
        text += "startTime=" + std::to_string(status.startTime) + "\n";
    text += std::string("stopping=") + (status.stopping ? "1" : "0") + "\n";
    text += "runs=" + std::to_string(status.runs) + "\n";
    if (status.lastWaitStatus)
        text += "lastWaitStatus=" + std::to_string(*status.lastWaitStatus) + "\n";
    if (!status.spawnError.empty())
        text += "spawnError=" + oneLine(status.spawnError) + "\n";
    return text;
}

JobStatus parseStatus(std::string_view text) {
    JobStatus status;
    forEachKeyValueLine(text, [&status](std::string_view key, std::string_view value) {
        if (key == "pid")
            status.pid = number<pid_t>(value);
        else if (key == "startTime")
            status.startTime = number<unsigned long long>(value);
        else if (key == "stopping")
            status.stopping = value == "1";
        else if (key == "runs")
            status.runs = number<unsigned>(value);
        else if (key == "lastWaitStatus")
            status.lastWaitStatus = number<int>(value);
        else if (key == "spawnError")
            status.spawnError = std::string(value);
    });
    return status;
}

} // namespace launchd
