// One check in the sandbox the task's dev server gets: real bubblewrap, real shell commands.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/sandbox.h"
#include "testutil/files.h"
#include "testutil/skip.h"
#include "testutil/temp_dir.h"
#include "worker/checks.h"

namespace corvantis::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a live process has an argument equal to arg.
bool AnyProcessWithArg(const std::string& arg) {
  // If opendir fails, the loop ends at once and the answer is false. The cast is needed because
  // isdigit is undefined for a negative char.
  DIR* d = ::opendir("/proc");
  bool found = false;
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string cmdline = testutil::ReadFile(fs::path("/proc") / e->d_name / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, so a NUL on both sides demands a whole
    // argument: a shell whose script merely mentions 424242 does not match.
    if (cmdline.find(std::string(1, '\0') + arg + std::string(1, '\0')) != std::string::npos) found = true;
  }
  if (d) ::closedir(d);
  return found;
}

// Peak resident memory of this process, in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // VmHWM is a high-water mark that does not fall when memory is freed. stol skips the blanks
    // after the label and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

class SandboxedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bwrap = base::FindBubblewrap();
    if (!bwrap) CORVANTIS_SKIP_UNLESS_CI(bwrap.error().Message());
    sb.Mode = opencode::SandboxMode::Auto;
    sb.Bwrap = *bwrap;
    // Canonical, because the first test compares this path with what pwd prints.
    checkout = fs::canonical(tmp.Path()) / "worktree" / "api";
    fs::create_directories(checkout);
  }
  CheckResult Run(const std::string& command, config::Duration timeout = {}) {
    // MY_SECRET is named to the runner here; the first test expects its value to be missing from
    // the command's environment, and GIT_TOKEN's too, though that one is not named.
    CheckRunner runner(sb, {"MY_SECRET"}, 10min);
    return runner.Run(base::Background(), {"api", {"c", command, timeout}}, checkout.string());
  }

  testutil::TempDir tmp{"checks"};
  opencode::SandboxOptions sb;
  fs::path checkout;
};

TEST_F(SandboxedCheck, SeesTheSystemAndWritesOnlyItsCheckout) {
  const fs::path config = fs::canonical(tmp.Path()) / "config.yaml";
  testutil::WriteFile(config, "git:\n  token: tok\n");
  const fs::path outside = checkout.parent_path() / "other";
  ::setenv("GIT_TOKEN", "tok-in-env", 1);
  ::setenv("MY_SECRET", "configured-secret", 1);
  // Each probe runs as an if condition, so a refused one prints "no" without failing the check.
  // kill -0 sends no signal and only asks whether the process can be reached. grep -c prints 0
  // when nothing matches, and its failing status is lost inside the echo.
  CheckResult r = Run(
      "try() { if eval \"$2\" >/dev/null 2>&1; then echo \"$1 yes\"; else echo \"$1 no\"; fi; }\n"
      "try write-checkout 'echo x > made.txt'\n"
      "try read-config 'cat " + config.string() + "'\n"
      "try write-var-tmp 'touch /var/tmp/corvantis-check-probe'\n"
      "try write-root 'touch /usr/made'\n"
      "try write-beside 'mkdir " + outside.string() + "'\n"
      "try write-config 'echo changed >> " + config.string() + "'\n"
      "try write-home 'touch \"$HOME/h\"'\n"
      "try signal-us 'kill -0 " + std::to_string(::getppid()) + "'\n"
      "echo pwd $(pwd) secrets $(env | grep -c -e tok-in-env -e configured-secret)\n");
  ::unsetenv("GIT_TOKEN");
  ::unsetenv("MY_SECRET");
  ASSERT_TRUE(r.Passed()) << r.Failure << r.Tail;
  EXPECT_EQ(r.Tail, "write-checkout yes\nread-config no\nwrite-var-tmp no\nwrite-root no\nwrite-beside no\n"
                    "write-config no\nwrite-home yes\n"
                    "signal-us no\npwd " + checkout.string() + " secrets 0\n");
  // Read from outside the sandbox, so the write must have reached the real checkout and not a
  // private copy.
  EXPECT_EQ(testutil::ReadFile(checkout / "made.txt"), "x\n");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(testutil::ReadFile(config), "git:\n  token: tok\n");
  EXPECT_FALSE(fs::exists("/var/tmp/corvantis-check-probe"));
}

TEST_F(SandboxedCheck, PastItsDeadlineEverythingItStartedIsKilled) {
  const auto began = std::chrono::steady_clock::now();
  // wait keeps the shell alive past the one-second limit with two background children. The odd
  // sleep lengths double as markers to search for in /proc afterwards.
  CheckResult r = Run("sleep 424242 & sleep 434343 & echo started; wait", config::Duration(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Passed());
  EXPECT_EQ(r.Tail, "started\n");
  EXPECT_TRUE(checkLine(r, false).starts_with("❌ c — превышено время (1s) (")) << checkLine(r, false);
  EXPECT_FALSE(AnyProcessWithArg("424242"));
  EXPECT_FALSE(AnyProcessWithArg("434343"));
}

TEST_F(SandboxedCheck, FiftyMegabytesOfOutputKeepOnlyTheTail) {
  const long before = PeakKiB();
  CheckResult r = Run("head -c 52428800 /dev/zero | tr '\\0' x; echo; echo END; exit 1");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(r.Cut);
  // The output is plain ASCII, so no partial character is trimmed and the tail fills its limit
  // exactly.
  EXPECT_EQ(r.Tail.size(), kCheckTailBytes);
  EXPECT_TRUE(r.Tail.ends_with("xxx\nEND\n"));
  // The output is 50 MiB and the allowed growth 16 MiB, so holding all of it in this process would
  // fail here.
  EXPECT_LT(PeakKiB() - before, 16 * 1024) << "peak memory grew with the output";
}

TEST(OutputTail, KeepsTheEndFromAWholeCharacter) {
  OutputTail tail(5);
  tail.Take("ab");
  EXPECT_EQ(tail.Text(), "ab");
  EXPECT_FALSE(tail.Cut());
  tail.Take("\xD0\xB0\xD0\xB1\xD0\xB2");  // "абв": the last five bytes start inside "а"
  EXPECT_TRUE(tail.Cut());
  // Eight bytes came in and the last five are B0 D0 B1 D0 B2. B0 continues a character whose start
  // is gone, so it is dropped and four bytes remain.
  EXPECT_EQ(tail.Text(), "\xD0\xB1\xD0\xB2");
  for (int i = 0; i < 100; ++i) tail.Take("0123456789");
  EXPECT_EQ(tail.Text(), "56789");
}

}  // namespace
}  // namespace corvantis::worker
