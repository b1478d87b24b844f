/*
 * Pins the exact text FormatUsage prints and the message Budget::Exceeded returns once spending
 * reaches a limit, where an empty string means no limit was reached.
 */
#include "model/usage.h"

#include <gtest/gtest.h>

namespace corvantis::model {
namespace {

TEST(Usage, FormatShowsReasoningAsOutputAndCacheReadsOnlyWhenThere) {
  EXPECT_EQ(FormatUsage({}), "$0.00 · токены: 0 вход, 0 выход");
  // The figures are input, output, reasoning, cache read, cache write and cost: 300 + 45 prints as
  // 345, the 99 cache writes are not shown, and 0.126 rounds to $0.13.
  EXPECT_EQ(FormatUsage({1200, 300, 45, 0, 99, 0.126}), "$0.13 · токены: 1200 вход, 345 выход");
  EXPECT_EQ(FormatUsage({10, 5, 0, 7000, 0, 3}), "$3.00 · токены: 10 вход, 5 выход, из кэша 7000");
}

TEST(Usage, BudgetIsReachedAtItsLimitAndAZeroCostNeverReachesTheMoneyLimit) {
  // A Budget is the money limit, then the token limit, and 0 turns a limit off. Tokens are input +
  // output + reasoning, so 600 + 300 + 100 reaches 1000 while 600 + 300 + 99 stays one short.
  struct Case {
    Budget b;
    Usage spent;
    std::string want;
  } cases[] = {
      {{0, 0}, {1000000, 1000000, 0, 0, 0, 500}, ""},                      // no limits
      {{1.0, 0}, {10, 10, 0, 0, 0, 0.99}, ""},                             // below
      {{1.0, 0}, {10, 10, 0, 0, 0, 1.0}, "$1.00 из $1.00"},                // reached
      {{0.5, 0}, {10, 10, 0, 0, 0, 1.204}, "$1.20 из $0.50"},              // passed
      {{0.01, 0}, {900000, 900000, 0, 0, 0, 0}, ""},                       // no prices known
      {{0.01, 1000}, {600, 300, 100, 0, 0, 0}, "1000 токенов из 1000"},    // tokens still count
      {{0, 1000}, {600, 300, 99, 5000, 5000, 0}, ""},                      // cache is not counted
      {{2.0, 100}, {100, 100, 0, 0, 0, 3}, "$3.00 из $2.00"},              // money said first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b.Exceeded(c.spent), c.want) << FormatUsage(c.spent);
  }
}

}  // namespace
}  // namespace corvantis::model
