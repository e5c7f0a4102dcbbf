/*
 * Formats a time point as an HTTP Date header value in UTC, and keeps the current time's text per
 * thread so that it is rebuilt at most once a second.
 */
#include "HttpDate.h"

#include <cstdio>
#include <ctime>

namespace astrelo {

std::string httpDate(std::chrono::system_clock::time_point time) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    // tm_year counts from 1900, so 1900 is added back; the modulo keeps each index inside its name
    // table.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday % 7],
                  parts.tm_mday, months[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
}

std::string_view httpDateNow() {
    thread_local std::time_t formattedSecond = -1;
    thread_local std::string text;
    auto now = std::chrono::system_clock::now();
    std::time_t second = std::chrono::system_clock::to_time_t(now);
    // Within one second the stored text is reused; a new second overwrites it, which changes any
    // view handed out before.
    if (second != formattedSecond) {
        text = httpDate(now);
        formattedSecond = second;
    }
    return text;
}

} // namespace astrelo
