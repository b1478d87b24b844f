/*
 * Makes hex ids from the kernel's random source. Where that fails, RandomHex passes the local
 * clock's reading through TimeOfDayText and hex-encodes the resulting text instead.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "base/text.h"

namespace corvantis::base {

namespace {

std::chrono::nanoseconds localTimeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The remainder keeps the sign, so a clock set before 1970 gives a negative fraction; the next
  // line lifts it back into the range of 0 to 1 s.
  auto frac = duration_cast<nanoseconds>(now.time_since_epoch()) % seconds(1);
  if (frac < nanoseconds(0)) frac += seconds(1);
  return hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) + frac;
}

}  // namespace

std::string RandomHex(std::size_t n) {
  std::vector<char> bytes(n);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues at got. An n of 0 skips
  // the loop and gives an empty string.
  while (got < n) {
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r <= 0) return Hex(TimeOfDayText(localTimeOfDay()));
    got += static_cast<std::size_t>(r);
  }
  return Hex(std::string_view(bytes.data(), n));
}

std::string TimeOfDayText(std::chrono::nanoseconds sinceMidnight) {
  const long long total = sinceMidnight.count();
  // 3723.5 s gives 01, 02, 03 and 500000000, hence "010203.500000000": 16 characters.
  const long long secs = total / 1'000'000'000;
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%02lld%02lld%02lld.%09lld", (secs / 3600) % 24, (secs / 60) % 60,
                                secs % 60, total % 1'000'000'000);
  return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace corvantis::base
