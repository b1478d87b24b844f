// Confinement of a child between fork and exec, and the file a child alone is handed at /dev/fd/3.
#include "base/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "testutil/files.h"
#include "testutil/skip.h"
#include "testutil/temp_dir.h"

namespace corvantis::base {
namespace {

namespace fs = std::filesystem;

// Two reads in a row must both start at the beginning, and the content must neither show up in the
// environment nor accept a write. Plain and watched children are both checked.
TEST(Fd3Content, EveryReaderOfTheChildGetsItWholeAndTheEnvironmentNever) {
  for (bool watched : {false, true}) {
    ProcessOptions cmd{.program = "sh",
                     .args = {"-c", "cat /dev/fd/3; cat /dev/fd/3; env | grep -c secret-value; echo > /dev/fd/3 || echo sealed"},
                     .endWithUs = watched,
                     .fd3Content = "[http]\n\tsecret-value\n"};
    auto out = base::Run(Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    // The content is 21 bytes, 7 for the first line and 14 for the second. Two copies and the
    // "0\n" of grep make 44; what follows can include the shell's own error text for the failed
    // write, so it is only searched.
    EXPECT_EQ(out->output.substr(0, 2 * 21 + 2), "[http]\n\tsecret-value\n[http]\n\tsecret-value\n0\n") << out->output;
    EXPECT_NE(out->output.find("sealed"), std::string::npos) << out->output;
  }
  // Without it, nothing is at 3.
  auto out = base::Run(Background(), ProcessOptions{.program = "sh", .args = {"-c", "cat /dev/fd/3 2>/dev/null || echo none"}});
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
  // One path here does not exist, and the ruleset must still be built. /proc is readable, so a
  // refused read of this process's environ comes from Landlock's limits on reaching processes
  // outside the confined ones.
  paths.readable = {"/usr", "/bin", "/lib", "/lib64", "/etc", "/proc", shelf.string(), (tmp.Path() / "absent").string()};
  paths.devices = {"/dev"};
  auto ruleset = LandlockRuleset(paths);
  ASSERT_TRUE(ruleset) << ruleset.error().Message();

  const std::string me = std::to_string(::getpid());
  // try evaluates its second argument, throws away what that prints and reports one line, such as
  // "read-shelf yes". The commands stand in single quotes, so they are parsed only by eval.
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
  ProcessOptions cmd{.program = "/bin/sh", .args = {"-c", script}, .dir = work.string(), .endWithUs = true};
  // The descriptor is lent for the run; this test closes it afterwards.
  cmd.landlockRuleset = *ruleset;
  auto out = base::Run(Background(), cmd);
  ::close(*ruleset);
  ASSERT_TRUE(out) << out.error().Message();
  std::string want =
      "write-work yes\nread-shelf yes\nwrite-shelf no\nread-secret no\nlist-tmp no\nenviron no\n";
  // Landlock limits signals only from ABI 6 on; on an older kernel the signal 0 sent to this
  // process still gets through.
  want += abi >= 6 ? "signal no\n" : "signal yes\n";
  want += "devnull yes\n";
  EXPECT_EQ(out->output, want);
  EXPECT_FALSE(fs::exists(shelf / "new.txt"));
  // The starter itself stays free.
  EXPECT_EQ(testutil::ReadFile(secret / "key.txt"), "top secret\n");
}

TEST(Landlock, ARulesetOnlyAppliesToWatchedChildren) {
  ProcessOptions cmd{.program = "true"};
  // 0 is a valid descriptor number, so it counts as a ruleset and the start is refused.
  cmd.landlockRuleset = 0;
  auto p = Process::Start(cmd);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("needs endWithUs"), std::string::npos);
}

TEST(Landlock, NetRulesetLetsBindOnlyItsOwnPort) {
  if (LandlockABI() < 4) GTEST_SKIP() << "the kernel offers no Landlock network rules";
  // Binding to port zero has the kernel name a free port each time; the sockets are closed again
  // so that the child can bind the same numbers.
  int ports[2] = {0, 0};
  for (int& p : ports) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    p = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto ruleset = LandlockNetRuleset(ports[0]);
  ASSERT_TRUE(ruleset) << ruleset.error().Message();
  ASSERT_GE(*ruleset, 0);
  // The restriction cannot be lifted once set, so it is applied in a forked child and the test
  // process stays unrestricted.
  pid_t child = ::fork();
  if (child == 0) {
    // Without the no-new-privileges flag an unprivileged process may not restrict itself. Exit
    // code 90 lies outside the 0 to 3 that the bind results can give, so a failed setup cannot
    // pass for one.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_landlock_restrict_self, *ruleset, 0u) != 0) ::_exit(90);
    int result = 0;
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(ports[i]));
      // Bit i stands for ports[i]: 1 means the allowed port alone, 2 the other alone, 3 both.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) result |= 1 << i;
      ::close(fd);
    }
    ::_exit(result);
  }
  ::close(*ruleset);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "bind on its own port only";
}

// A program in its own namespaces sees only its view, under Landlock's network and scope rules.
TEST(Namespaces, ChildSeesOnlyItsViewPathsTheSameAsOutside) {
  auto bwrap = FindBubblewrap();
  if (!bwrap) CORVANTIS_SKIP_UNLESS_CI(bwrap.error().Message());
  testutil::TempDir tmp{"namespaces"};
  const fs::path work = tmp.Path() / "work", shelf = tmp.Path() / "shelf", secret = tmp.Path() / "secret";
  fs::create_directories(work);
  testutil::WriteFile(shelf / "book.txt", "read me\n");
  testutil::WriteFile(secret / "key.txt", "top secret\n");
  NamespaceView view;
  view.system = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"};
  view.readOnly = {shelf.string()};
  view.writable = {work.string()};
  view.dir = work.string();
  // The arguments for bwrap come first; the command to run inside the view is appended behind
  // them.
  ProcessOptions cmd{.program = *bwrap, .args = BwrapArgs(view), .endWithUs = true};
  cmd.args.insert(cmd.args.end(), {"/bin/sh", "-c",
      "try() { if eval \"$2\" >/dev/null 2>&1; then echo \"$1 yes\"; else echo \"$1 no\"; fi; }\n"
      "try write-work 'echo x > " + (work / "f").string() + "'\n"
      "try read-shelf 'cat " + (shelf / "book.txt").string() + "'\n"
      "try write-shelf 'echo x > " + (shelf / "new.txt").string() + "'\n"
      "try read-secret 'cat " + (secret / "key.txt").string() + "'\n"
      "try write-root 'mkdir /made'\n"
      "try write-tmp 'echo x > /tmp/t'\n"
      "try write-beside 'echo x > " + (tmp.Path() / "beside.txt").string() + "'\n"
      "try signal-starter 'kill -0 " + std::to_string(::getpid()) + "'\n"
      "try tty 'echo x > /dev/tty'\n"
      "echo pwd $(pwd) env $(env | grep -c SECRET_OF_OURS)\n"});
  // The child is given PATH and inherits nothing, so the count of SECRET_OF_OURS is 0 although it
  // is set in this process just before the run.
  cmd.inheritEnv = false;
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  ::setenv("SECRET_OF_OURS", "1", 1);
  auto ruleset = LandlockNetRuleset(1);
  ASSERT_TRUE(ruleset) << ruleset.error().Message();
  cmd.landlockRuleset = *ruleset;
  cmd.keepCapabilities = true;
  auto out = base::Run(Background(), cmd);
  ::unsetenv("SECRET_OF_OURS");
  if (*ruleset >= 0) ::close(*ruleset);
  ASSERT_TRUE(out) << out.error().Message();
  // The /tmp write works though the view's lists do not name /tmp, while a file beside work fails,
  // as only work itself is writable there.
  EXPECT_EQ(out->output,
            "write-work yes\nread-shelf yes\nwrite-shelf no\nread-secret no\nwrite-root no\nwrite-tmp yes\n"
            "write-beside no\n"
            "signal-starter no\ntty no\npwd " + work.string() + " env 0\n");
  // The folder has the same path inside and outside, so the child's write is visible here.
  EXPECT_EQ(testutil::ReadFile(work / "f"), "x\n");
  EXPECT_FALSE(fs::exists(shelf / "new.txt"));
  EXPECT_FALSE(fs::exists("/made"));
}

TEST(Namespaces, AViewThatCannotBeBuiltFailsWithTheReason) {
  auto bwrap = FindBubblewrap();
  if (!bwrap) CORVANTIS_SKIP_UNLESS_CI(bwrap.error().Message());
  NamespaceView view;
  view.system = {"/usr", "/bin", "/lib", "/lib64"};
  view.writable = {"/nonexistent/folder"};
  ProcessOptions cmd{.program = *bwrap, .args = BwrapArgs(view)};
  cmd.args.push_back("/bin/true");
  auto out = base::Run(Background(), cmd);
  // bwrap itself starts, so Run gives a value; the bad path shows up as a non-zero exit and in the
  // text that bwrap prints.
  ASSERT_TRUE(out);
  EXPECT_NE(out->exitCode, 0);
  EXPECT_NE(out->output.find("/nonexistent/folder"), std::string::npos) << out->output;
}

}  // namespace
}  // namespace corvantis::base
