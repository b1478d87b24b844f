// Confinement of a child between fork and exec, and the file a child alone is handed at /dev/fd/3.
#include "base/sandbox.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace corvantis::base {
namespace {

namespace fs = std::filesystem;

TEST(Fd3Content, EveryReaderOfTheChildGetsItWholeAndTheEnvironmentNever) {
  for (bool watched : {false, true}) {
    ProcessSpec cmd{.program = "sh",
                     .args = {"-c", "cat /dev/fd/3; cat /dev/fd/3; env | grep -c secret-value; echo > /dev/fd/3 || echo sealed"},
                     .endWithUs = watched,
                     .fd3Content = "[http]\n\tsecret-value\n"};
    auto out = base::Run(Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->output.substr(0, 2 * 21 + 2), "[http]\n\tsecret-value\n[http]\n\tsecret-value\n0\n") << out->output;
    EXPECT_NE(out->output.find("sealed"), std::string::npos) << out->output;
  }
  // Without it, nothing is at 3.
  auto out = base::Run(Background(), ProcessSpec{.program = "sh", .args = {"-c", "cat /dev/fd/3 2>/dev/null || echo none"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "none\n");
}

TEST(Landlock, ConfinedChildReachesOnlyWhatItIsGiven) {
  const int abi = LandlockABI();
  if (abi < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  testutil::TempDir tmp{"landlock"};
  const fs::path work = tmp.Path() / "work", shelf = tmp.Path() / "shelf", secret = tmp.Path() / "secret";
  fs::create_directories(work);
  testutil::WriteFile(shelf / "book.txt", "read me\n");
  testutil::WriteFile(secret / "key.txt", "top secret\n");
  SandboxPaths paths;
  paths.writable = {work.string()};
  paths.readable = {"/usr", "/bin", "/lib", "/lib64", "/etc", "/proc", shelf.string(), (tmp.Path() / "absent").string()};
  paths.devices = {"/dev"};
  auto ruleset = LandlockRuleset(paths);
  ASSERT_TRUE(ruleset) << ruleset.error().Message();

  const std::string me = std::to_string(::getpid());
  const std::string script =
      "try() { if eval \"$2\" >/dev/null 2>&1; then echo \"$1 yes\"; else echo \"$1 no\"; fi; }\n"
      "try write-work 'echo x > " + (work / "f").string() + "'\n"
      "try read-shelf 'cat " + (shelf / "book.txt").string() + "'\n"
      "try write-shelf 'echo x > " + (shelf / "new.txt").string() + "'\n"
      "try read-secret 'cat " + (secret / "key.txt").string() + "'\n"
      "try list-tmp 'ls " + tmp.Path().string() + "'\n"
      "try environ 'cat /proc/" + me + "/environ'\n"
      "try signal 'kill -0 " + me + "'\n"
      "try devnull 'echo x > /dev/null'\n";
  ProcessSpec cmd{.program = "/bin/sh", .args = {"-c", script}, .dir = work.string(), .endWithUs = true};
  cmd.landlockRuleset = *ruleset;
  auto out = base::Run(Background(), cmd);
  ::close(*ruleset);
  ASSERT_TRUE(out) << out.error().Message();
  std::string want =
      "write-work yes\nread-shelf yes\nwrite-shelf no\nread-secret no\nlist-tmp no\nenviron no\n";
  want += abi >= 6 ? "signal no\n" : "signal yes\n";
  want += "devnull yes\n";
  EXPECT_EQ(out->output, want);
  EXPECT_FALSE(fs::exists(shelf / "new.txt"));
  // The starter itself stays free.
  EXPECT_EQ(testutil::ReadFile(secret / "key.txt"), "top secret\n");
}

TEST(Landlock, ARulesetOnlyAppliesToWatchedChildren) {
  ProcessSpec cmd{.program = "true"};
  cmd.landlockRuleset = 0;
  auto p = Process::Start(cmd);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("needs endWithUs"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::base
