/*
 * Pins the text form of durations both ways: parsing adds up chained units with signs and
 * fractions and refuses malformed or oversized input, while formatting writes one compact form.
 */
#include <gtest/gtest.h>

#include "base/duration.h"

using namespace corvantis::base;
using namespace std::chrono;

TEST(Duration, ParseValid) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"90s", 90s},        {"1m30s", 90s},     {"1.5h", 90min},
      {"500ms", 500ms},    {"-2s", -2s},        {"+3m", 3min},      {"1us", 1us},
      {"1µs", 1us},        {"10ns", 10ns},      {".5s", 500ms},     {"2.h", 2h},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(Duration, ParseInvalid) {
  // A sign counts only at the front, so "1h-2m" fails. The last entry is about 3.6e22 ns, past the
  // 9.2e18 or so that a signed 64-bit count holds, and must be an error, not a wrapped value.
  for (const char* t : {"", "2000", "s", "1x", "1.s.", ".s", "-", "1h-2m", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(t).has_value()) << t;
  }
  EXPECT_EQ(ParseDuration("2000").error().Message(), "time: missing unit in duration \"2000\"");
}

TEST(Duration, FormatCompact) {
  EXPECT_EQ(FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatDuration(5min), "5m0s");
  EXPECT_EQ(FormatDuration(2s), "2s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(500ms), "500ms");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
  EXPECT_EQ(FormatDuration(1500ns), "1.5µs");
  EXPECT_EQ(FormatDuration(24h), "24h0m0s");
}
