#include <gtest/gtest.h>

#include <string>

#include "base/path.h"

namespace corvantis::base {
namespace {

TEST(Paths, CleanPath) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : {Case{"", "."}, Case{"/", "/"}, Case{"a/b/", "a/b"}, Case{"//a//b/./c/..", "/a/b"},
                        Case{"/../x", "/x"}, Case{"../a/..", ".."}, Case{"a/../..", ".."}, Case{"./", "."},
                        Case{"/w/root/.", "/w/root"}})
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/w/a", "../b/./c"), "/w/b/c");
  EXPECT_EQ(JoinPath("/w", "/x"), "/w/x");
}

}  // namespace
}  // namespace corvantis::base
