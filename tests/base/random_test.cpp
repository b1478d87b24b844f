// Ids that only have to differ: random hex, and the time-of-day text that stands in for it.
#include "base/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvantis::base {
namespace {

using namespace std::chrono_literals;

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByteAndDiffers) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = RandomHex(8);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(RandomHex(0), "");
}

TEST(TimeOfDayText, HourMinuteSecondAndNineFractionDigits) {
  EXPECT_EQ(TimeOfDayText(13h + 5min + 9s + 123456ns), "130509.000123456");
  EXPECT_EQ(TimeOfDayText(0ns), "000000.000000000");
  EXPECT_EQ(TimeOfDayText(23h + 59min + 59s + 999999999ns), "235959.999999999");
}

}  // namespace
}  // namespace corvantis::base
