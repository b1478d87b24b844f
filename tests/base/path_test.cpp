#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/path.h"
#include "testutil/temp_dir.h"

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

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// New levels are 0755 less the umask even where the umask would let the group write; what exists
// keeps its mode; a file in the way is named.
TEST(Paths, MakeDirs) {
  testutil::TempDir tmp("mkdirs");
  const std::string root = tmp.Path().string();
  const mode_t oldMask = ::umask(002);
  ASSERT_EQ(::mkdir((root + "/kept").c_str(), 0700), 0);
  EXPECT_FALSE(MakeDirs(root + "/kept/a/b"));
  EXPECT_FALSE(MakeDirs(root + "/kept/a/b"));  // again: all there
  ::umask(oldMask);
  EXPECT_EQ(modeOf(root + "/kept"), 0700u);
  EXPECT_EQ(modeOf(root + "/kept/a"), 0755u);
  EXPECT_EQ(modeOf(root + "/kept/a/b"), 0755u);
  EXPECT_FALSE(MakeDirs(""));

  std::ofstream(root + "/file") << "x";
  EXPECT_EQ(MakeDirs(root + "/file/sub").Message(), "mkdir " + root + "/file: Not a directory");
}

}  // namespace
}  // namespace corvantis::base
