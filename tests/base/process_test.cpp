/*
 * Runs real shell scripts as child processes and checks what comes back: merged output, exit
 * status or signal, environment, start errors and the end of the process group. Scripts go either
 * through the blocking Run or through Start, whose handle is then driven with Kill and Wait. Where
 * timing matters, the script first writes a pid or a word, and the test polls for it before it
 * kills or cancels. The watched tests set endWithUs, and the last ones look up who listens on a
 * port and when a process started.
 */
#include "base/process.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"
#include "testutil/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvantis::base {
namespace {

using testutil::WaitUntil;
using testutil::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessOptions Sh(std::string script) { return ProcessOptions{.program = "sh", .args = {"-c", std::move(script)}}; }

TEST(ProcessRun, OutputAndExitStatus) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string output;
    std::string exitText;
  };
  const Case cases[] = {
      // stdout and stderr interleave in the order written
      {"echo one; echo two >&2; printf three; echo ' four' >&2", 0, 0, "one\ntwo\nthree four\n", "exit status 0"},
      {"echo failing >&2; exit 3", 3, 0, "failing\n", "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "", "signal: killed"},
      // stdin is empty, not ours
      {"cat; echo done", 0, 0, "done\n", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto res = base::Run(Background(), Sh(c.script));
    // A non-zero exit is still a result: "exit 3" must arrive as a value with exitCode 3, while an
    // error means that the child could not be run or was canceled.
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->exitCode, c.exitCode);
    EXPECT_EQ(res->signal, c.signal);
    EXPECT_EQ(res->output, c.output);
    EXPECT_EQ(ExitText(res->exitCode, res->signal), c.exitText);
  }
}

TEST(ProcessRun, EnvironmentAndDirectory) {
  ::setenv("CORVANTIS_PROC_INHERITED", "from-parent", 1);
  ::setenv("CORVANTIS_PROC_OVERRIDE", "old", 1);
  TempDir dir;
  // The double quotes keep a space or dollar sign in a value as it is. pwd -P prints the path with
  // symbolic links resolved, which is why the check below compares with the canonical path.
  auto launch = Sh("printf '%s|%s|%s|' \"$CORVANTIS_PROC_INHERITED\" \"$CORVANTIS_PROC_OVERRIDE\" \"$SECRET_PW\"; pwd -P");
  launch.dir = dir.Path().string();
  launch.env = {{"CORVANTIS_PROC_OVERRIDE", "new"}, {"SECRET_PW", "p a$s"}};
  auto res = base::Run(Background(), launch);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->output, "from-parent|new|p a$s|" + fs::canonical(dir.Path()).string() + "\n");
  ::unsetenv("CORVANTIS_PROC_INHERITED");
  ::unsetenv("CORVANTIS_PROC_OVERRIDE");
}

// Withheld names are gone from what the child inherits, with and without a watcher; a name both
// withheld and set explicitly arrives with the explicit value only.
TEST(ProcessRun, WithheldNamesAreNotInherited) {
  ::setenv("CORVANTIS_PROC_KEPT", "kept", 1);
  ::setenv("CORVANTIS_PROC_HIDDEN", "hidden-value", 1);
  ::setenv("CORVANTIS_PROC_REPLACED", "old-value", 1);
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "plain");
    auto launch = Sh("env | grep '^CORVANTIS_PROC_' | sort");
    launch.unsetEnv = {"CORVANTIS_PROC_HIDDEN", "CORVANTIS_PROC_REPLACED", "CORVANTIS_PROC_ABSENT"};
    // REPLACED is in both lists; a single line with "new" in the output shows that the old entry
    // was dropped and not merely followed by a second one.
    launch.env = {{"CORVANTIS_PROC_REPLACED", "new"}};
    launch.endWithUs = watched;
    auto res = base::Run(Background(), launch);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->output, "CORVANTIS_PROC_KEPT=kept\nCORVANTIS_PROC_REPLACED=new\n");
  }
  ::unsetenv("CORVANTIS_PROC_KEPT");
  ::unsetenv("CORVANTIS_PROC_HIDDEN");
  ::unsetenv("CORVANTIS_PROC_REPLACED");
}

TEST(ProcessRun, StartFailures) {
  auto missing = base::Run(Background(), ProcessOptions{.program = "corvantis-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "exec \"corvantis-no-such-program\": No such file or directory");

  auto launch = Sh("true");
  launch.dir = "/nonexistent/corvantis-dir";
  EXPECT_FALSE(base::Run(Background(), launch).has_value());
}

TEST(ProcessRun, CancelKillsTheWholeGroup) {
  TempDir dir;
  auto pidFile = dir.Path() / "pid";
  auto [ctx, cancel] = WithCancel(Background());
  // The shell's pid doubles as the group id that the test watches. One sleep runs in the
  // background and one in the foreground, so killing the shell alone would leave sleeps behind.
  auto launch = Sh("echo $$ > '" + pidFile.string() + "'; sleep 100 & sleep 100");
  Result<ProcessOutput> res;
  // The lambda holds its own ctx but writes res through a reference, so res may be read only after
  // the join.
  std::thread runner([&, ctx = ctx] { res = base::Run(ctx, launch); });

  // The file appears before its content is written; the trailing newline shows that the number is
  // whole and can be parsed.
  ASSERT_TRUE(WaitUntil([&] { return testutil::ReadFile(pidFile).ends_with("\n"); }));
  pid_t pgid = std::stoi(testutil::ReadFile(pidFile));
  ASSERT_TRUE(WaitUntil([&] { return IsGroupAlive(pgid); }));

  auto start = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_EQ(res.error().Message(), "sh: context canceled");
  EXPECT_TRUE(WaitUntil([&] { return !IsGroupAlive(pgid); }));
}

TEST(ProcessRun, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  TempDir dir;
  auto res = base::Run(ctx, Sh("touch '" + (dir.Path() / "ran").string() + "'"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(dir.Path() / "ran"));
}

// A background child that keeps the output pipe open must neither hang the caller nor survive.
TEST(ProcessRun, LeftoversOfAFinishedLeaderAreKilled) {
  auto start = std::chrono::steady_clock::now();
  // The sleep inherits the output pipe, so waiting for its end of file alone would take 100
  // seconds. $$ gives the group id, which the sleep still belongs to after the shell has exited.
  auto res = base::Run(Background(), Sh("sleep 100 & echo $$"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pgid = std::stoi(res->output);
  EXPECT_TRUE(WaitUntil([&] { return !IsGroupAlive(pgid); }));
}

TEST(Process, KillFromAnotherThreadAndSinkOutput) {
  // The sink runs on another thread than the polling below, so both sides lock mu before they
  // touch seen.
  std::mutex mu;
  std::string seen;
  auto launch = Sh("echo ready; exec sleep 100");
  launch.output = OutputMode::Sink;
  launch.sink = [&](std::string_view chunk) {
    std::lock_guard lk(mu);
    seen.append(chunk);
  };
  auto started = Process::Start(launch);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto proc = *started;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen == "ready\n";
  }));
  EXPECT_FALSE(proc->Exited());
  // Kill may come before or during the Wait below; either order must end the child and let Wait
  // return.
  std::thread killer([&] { proc->Kill(); });
  auto out = proc->Wait();
  killer.join();
  EXPECT_TRUE(proc->Exited());
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(proc->Wait().signal, SIGKILL);  // a second Wait returns the same
  proc->Kill();                             // harmless after the end
  EXPECT_FALSE(IsGroupAlive(proc->Pid()));
}

TEST(Process, AThrowingSinkLosesItsChunkButTheReaderGoesOn) {
  auto logs = testutil::LogCapture::Install();
  std::mutex mu;
  std::string seen;
  // The pause makes the two words arrive as separate chunks. In one chunk, "firstsecond" would not
  // equal "first" and the sink would not throw.
  auto launch = Sh("printf first; sleep 0.3; printf second");
  launch.output = OutputMode::Sink;
  launch.sink = [&](std::string_view chunk) {
    if (chunk == "first") throw std::runtime_error("sink broke");
    std::lock_guard lk(mu);
    seen.append(chunk);
  };
  auto res = base::Run(Background(), launch);
  logs->Restore();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->exitCode, 0);
  EXPECT_EQ(seen, "second");
  EXPECT_EQ(logs->Count("process: output reader failed: sink broke\n"), 1u) << logs->Text();
}

}  // namespace
}  // namespace corvantis::base

namespace corvantis::base {
namespace {

// A watched child behaves like any other: output, exit status, start failures, group kill.
TEST(WatchedProcess, BehavesLikeAPlainChild) {
  auto launch = Sh("echo out; echo err >&2; exit 4");
  launch.endWithUs = true;
  auto res = base::Run(Background(), launch);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->exitCode, 4);
  EXPECT_EQ(res->output, "out\nerr\n");

  auto missing = ProcessOptions{.program = "corvantis-no-such-program", .endWithUs = true};
  auto failed = base::Run(Background(), missing);
  ASSERT_FALSE(failed.has_value());
  // The same text as for a plain child: a failed exec in the watched case must reach the caller as
  // a start error and not as an exit status.
  EXPECT_EQ(failed.error().Message(), "exec \"corvantis-no-such-program\": No such file or directory");
  auto badDir = Sh("true");
  badDir.endWithUs = true;
  badDir.dir = "/nonexistent/corvantis-dir";
  auto noDir = base::Run(Background(), badDir);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().Message(), "exec \"sh\": No such file or directory");

  TempDir dir;
  auto sleeper = Sh("sleep 100 & echo $! > '" + (dir.Path() / "bg").string() + "'; exec sleep 100");
  sleeper.endWithUs = true;
  sleeper.output = OutputMode::Stderr;
  auto started = Process::Start(sleeper);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto proc = *started;
  // Pid names the leader of the group, which for a watched child is a process other than the
  // program; the program is a member of that group.
  EXPECT_NE(proc->ProgramPid(), proc->Pid());
  EXPECT_EQ(::getpgid(proc->ProgramPid()), proc->Pid());
  ASSERT_TRUE(WaitUntil([&] { return testutil::ReadFile(dir.Path() / "bg").ends_with("\n"); }));
  proc->Kill();
  auto out = proc->Wait();
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !IsGroupAlive(proc->Pid()); }));
}

// The program ends as its watched child did: by the same signal.
TEST(WatchedProcess, ReportsTheSignalThatEndedTheProgram) {
  auto launch = Sh("kill -TERM $$");
  launch.endWithUs = true;
  auto res = base::Run(Background(), launch);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->signal, SIGTERM);
}

// The process that started a watched child is SIGKILLed: the child's whole group goes, also
// a member that ignores SIGTERM and a grandchild of it.
TEST(WatchedProcessDeathTest, GroupEndsWhenTheStarterIsKilled) {
  struct Case {
    std::string name, script;
  };
  // In the first case the file holds the program's own pid, kept across exec. In the second it
  // holds the pid of the background sleep, which inherits the ignored SIGTERM from the shell, so a
  // SIGTERM would not end it.
  const Case cases[] = {
      {"plain", "echo $$ > '%f'; exec sleep 100"},
      {"ignores SIGTERM", "trap '' TERM; sleep 100 & echo $! > '%f'; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pidFile = (dir.Path() / "pid").string();
    std::string script = c.script;
    script.replace(script.find("%f"), 2, pidFile);
    // The statement runs in a process of its own, which starts the child and then kills itself, so
    // this test lives on to look for survivors. It waits up to 500 times 10 ms, about 5 seconds,
    // for the pid file; a failed start exits with 3, which does not match the expected SIGKILL.
    EXPECT_EXIT(
        {
          auto launch = Sh(script);
          launch.endWithUs = true;
          launch.output = OutputMode::Stderr;
          auto started = Process::Start(launch);
          if (!started) std::_Exit(3);
          for (int i = 0; i < 500 && !testutil::ReadFile(pidFile).ends_with("\n"); ++i)
            std::this_thread::sleep_for(10ms);
          ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_TRUE(testutil::ReadFile(pidFile).ends_with("\n"));
    const pid_t pid = std::stoi(testutil::ReadFile(pidFile));
    // The pid alone is not enough, as the system may give it to a new process. The start time
    // tells the two apart, and is empty if the child is already gone.
    const auto start = ProcessStartTime(pid);
    // Gone, or a zombie waiting for whoever adopted it.
    EXPECT_TRUE(WaitUntil([&] {
      std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      return !start || ProcessStartTime(pid) != start || stat.find(") Z ") != std::string::npos;
    })) << "pid " << pid << " outlived the process that started it";
  }
}

// A command name may hold spaces and parentheses; the start time is still found.
// A listening socket on a free loopback port; its port through port.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero, which lets the kernel pick a free port; getsockname below then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(ListenerOf, FindsWhoseTreeHoldsThePort) {
  int childPort = 0, ourPort = 0;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);  // one group to end both
    // A grandchild holds the socket, as an agent server does under its sandbox's processes.
    if (::fork() == 0) {
      int fd = Listen(childPort);
      [[maybe_unused]] auto n = ::write(ready[1], &childPort, sizeof childPort);
      (void)fd;
      ::pause();
    }
    ::pause();
  }
  ASSERT_GT(child, 0);
  // Blocks until the grandchild has written, which it does after its listen call, so the port is
  // already held when the checks begin.
  ASSERT_EQ(::read(ready[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));
  ::close(ready[0]);
  ::close(ready[1]);
  // This must come after the fork: a child that inherited the descriptor would hold ourPort too,
  // and the Foreign check below would fail.
  const int ours = Listen(ourPort);
  ASSERT_GE(ours, 0);

  // The child holds no socket itself; its own child does, so the search has to go down the tree.
  EXPECT_EQ(ListenerOf(child, childPort), PortListener::InTree);
  EXPECT_EQ(ListenerOf(child, ourPort), PortListener::Foreign) << "the port is held, but not by that tree";
  EXPECT_EQ(ListenerOf(::getpid(), ourPort), PortListener::InTree);
  ::close(ours);
  EXPECT_EQ(ListenerOf(::getpid(), ourPort), PortListener::None) << "nothing listens there now";
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessStartTime, ReadsPastOddCommandNames) {
  TempDir dir;
  // The stat line puts the name in parentheses, here "(a) 1 2 (b)". A parser that stops at the
  // first closing one would take 1 and 2 for fields; only the last one ends the name.
  const fs::path odd = dir.Path() / "a) 1 2 (b";
  fs::copy_file("/bin/sleep", odd);
  auto started = Process::Start(ProcessOptions{.program = odd.string(), .args = {"100"}});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto proc = *started;
  auto self = ProcessStartTime(::getpid());
  auto child = ProcessStartTime(proc->Pid());
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(child.has_value());
  EXPECT_GE(*child, *self);
  proc->Kill();
  proc->Wait();
  EXPECT_FALSE(ProcessStartTime(proc->Pid()).has_value());
  EXPECT_FALSE(ProcessStartTime(0).has_value());
}

}  // namespace
}  // namespace corvantis::base
