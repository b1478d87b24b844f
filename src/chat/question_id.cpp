/*
 * Builds question ids in two forms, both "q_" plus hex text. newQuestionID draws eight random
 * bytes and turns to the local time of day only when that draw fails.
 */
#include "chat/question_id.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace corvantis::chat {

namespace {

std::chrono::nanoseconds localTimeOfDay() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto frac = duration_cast<nanoseconds>(now.time_since_epoch()) % seconds(1);
  // The remainder keeps the dividend's sign, so a clock before 1970 gives a negative fraction; one
  // added second makes it positive.
  if (frac < nanoseconds(0)) frac += seconds(1);
  return hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) + frac;
}

}  // namespace

std::string questionIDFromBytes(std::span<const unsigned char, 8> bytes) {
  return "q_" + base::Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string questionIDFromTimeOfDay(std::chrono::nanoseconds sinceMidnight) {
  using namespace std::chrono;
  auto total = sinceMidnight.count();
  long long ns = total % 1'000'000'000;
  long long secs = total / 1'000'000'000;
  char text[32];
  // 01:02:03 and 5 ns give "010203.000000005": 16 characters, so 32 hex digits, twice the random
  // form.
  std::snprintf(text, sizeof text, "%02lld%02lld%02lld.%09lld", (secs / 3600) % 24, (secs / 60) % 60, secs % 60,
                ns);
  return "q_" + base::Hex(text);
}

std::string newQuestionID() {
  std::array<unsigned char, 8> bytes{};
  // RAND_bytes reports success only as 1; failure may be 0 or -1.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
    return questionIDFromBytes(bytes);
  }
  return questionIDFromTimeOfDay(localTimeOfDay());
}

}  // namespace corvantis::chat
