#pragma once
// Ids that only have to differ from one another: random where the system gives randomness,
// the time of day where it does not. Never a secret.
#include <chrono>
#include <cstddef>
#include <string>

namespace corvantis::base {

// n bytes from the operating system's secure random source as 2n lower-case hex digits; where
// the source fails, the hex of TimeOfDayText of the local time instead (32 digits).
std::string RandomHex(std::size_t n);

// "HHMMSS.nnnnnnnnn": hour, minute and second of a time of day given as the time since midnight,
// then nine digits of the second's fraction.
std::string TimeOfDayText(std::chrono::nanoseconds sinceMidnight);

}  // namespace corvantis::base
