// The main of every test binary: GoogleTest's, except that a run in which some test was skipped
// and none failed ends with kSkippedExit, so CTest reports the binary as skipped, not passed.
#include <gtest/gtest.h>

#include "testutil/skip.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return corvantis::testutil::kSkippedExit;
  return rc;
}
