#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace corvantis::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessSpec Sh(std::string script) { return ProcessSpec{.program = "sh", .args = {"-c", std::move(script)}}; }

// Waits until pred holds or the deadline passes.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "proc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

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
  auto pspec = Sh("printf '%s|%s|%s|' \"$CORVANTIS_PROC_INHERITED\" \"$CORVANTIS_PROC_OVERRIDE\" \"$SECRET_PW\"; pwd -P");
  pspec.dir = dir.path.string();
  pspec.env = {{"CORVANTIS_PROC_OVERRIDE", "new"}, {"SECRET_PW", "p a$s"}};
  auto res = base::Run(Background(), pspec);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->output, "from-parent|new|p a$s|" + fs::canonical(dir.path).string() + "\n");
  ::unsetenv("CORVANTIS_PROC_INHERITED");
  ::unsetenv("CORVANTIS_PROC_OVERRIDE");
}

TEST(ProcessRun, StartFailures) {
  auto missing = base::Run(Background(), ProcessSpec{.program = "corvantis-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "exec \"corvantis-no-such-program\": No such file or directory");

  auto pspec = Sh("true");
  pspec.dir = "/nonexistent/corvantis-dir";
  EXPECT_FALSE(base::Run(Background(), pspec).has_value());
}

TEST(ProcessRun, CancelKillsTheWholeGroup) {
  TempDir dir;
  auto pidFile = dir.path / "pid";
  auto [ctx, cancel] = WithCancel(Background());
  auto pspec = Sh("echo $$ > '" + pidFile.string() + "'; sleep 100 & sleep 100");
  Result<ProcessOutput> res;
  std::thread runner([&, ctx = ctx] { res = base::Run(ctx, pspec); });

  ASSERT_TRUE(Eventually([&] { return ReadFile(pidFile).ends_with("\n"); }));
  pid_t pgid = std::stoi(ReadFile(pidFile));
  ASSERT_TRUE(Eventually([&] { return IsGroupAlive(pgid); }));

  auto start = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_EQ(res.error().Message(), "sh: context canceled");
  EXPECT_TRUE(Eventually([&] { return !IsGroupAlive(pgid); }));
}

TEST(ProcessRun, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  TempDir dir;
  auto res = base::Run(ctx, Sh("touch '" + (dir.path / "ran").string() + "'"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

// A background child that keeps the output pipe open must neither hang the caller nor survive.
TEST(ProcessRun, LeftoversOfAFinishedLeaderAreKilled) {
  auto start = std::chrono::steady_clock::now();
  auto res = base::Run(Background(), Sh("sleep 100 & echo $$"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pgid = std::stoi(res->output);
  EXPECT_TRUE(Eventually([&] { return !IsGroupAlive(pgid); }));
}

TEST(Process, KillFromAnotherThreadAndSinkOutput) {
  std::mutex mu;
  std::string seen;
  auto pspec = Sh("echo ready; exec sleep 100");
  pspec.output = OutputMode::Sink;
  pspec.sink = [&](std::string_view chunk) {
    std::lock_guard lk(mu);
    seen.append(chunk);
  };
  auto started = Process::Start(pspec);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto proc = *started;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen == "ready\n";
  }));
  EXPECT_FALSE(proc->Exited());
  std::thread killer([&] { proc->Kill(); });
  auto out = proc->Wait();
  killer.join();
  EXPECT_TRUE(proc->Exited());
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(proc->Wait().signal, SIGKILL);  // a second Wait returns the same
  proc->Kill();                             // harmless after the end
  EXPECT_FALSE(IsGroupAlive(proc->Pid()));
}

}  // namespace
}  // namespace corvantis::base
