#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace astrelo {

// "Sun, 06 Nov 1994 08:49:37 GMT", the form of the Date header (RFC 9110, 5.6.7).
std::string httpDate(std::chrono::system_clock::time_point time);

// The current time in that form, formatted once a second per thread. Valid until the calling
// thread asks again.
std::string_view httpDateNow();

} // namespace astrelo
