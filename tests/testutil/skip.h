#pragma once
// Skipped tests: how a binary tells CTest, and tests that CI must not skip.
#include <cstdlib>
#include <string_view>

namespace corvantis::testutil {

// The exit status of a test binary that skipped a test and failed none (CTest's SKIP_RETURN_CODE).
inline constexpr int kSkippedExit = 77;

// Whether this run is CI's (CI set and not "false" or "0"), which must run every test.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  const std::string_view v = ci ? ci : "";
  return !v.empty() && v != "false" && v != "0";
}

}  // namespace corvantis::testutil

// Skips the current test for want of an outside tool; in CI, which has every tool installed, a
// missing one fails the test instead.
#define CORVANTIS_SKIP_UNLESS_CI(why)                                               \
  do {                                                                              \
    if (::corvantis::testutil::InCI()) FAIL() << "CI must run this test: " << why; \
    GTEST_SKIP() << why;                                                            \
  } while (0)
