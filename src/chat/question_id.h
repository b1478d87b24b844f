#pragma once
// Ids of the questions the router asks.
#include <chrono>
#include <span>
#include <string>

namespace corvantis::chat {

// "q_" and 16 hex digits from the secure random source; a time-of-day fallback when it fails.
std::string newQuestionID();

// The two forms, exposed for tests.
std::string questionIDFromBytes(std::span<const unsigned char, 8> bytes);
// time is the local time of day since midnight.
std::string questionIDFromTimeOfDay(std::chrono::nanoseconds sinceMidnight);

}  // namespace corvantis::chat
