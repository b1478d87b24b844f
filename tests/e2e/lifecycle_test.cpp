// The program's life as seen from outside: how it ends on each signal (also while it is still
// starting, and in the middle of a task run), that its agent servers never outlive it, and that
// servers a killed run left behind are stopped by the next start.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "e2e/fixture.h"

namespace corvantis::e2e {
namespace {

// A process as (pid, start time): gone once that pair no longer names a live process. A zombie
// counts as gone: it waits only for whoever adopted it to reap it.
struct Proc {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool Alive() const {
    auto st = base::ProcessStartTime(pid);
    if (!st || *st != start) return false;
    return ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
  }
};

Proc ProcOf(pid_t pid) { return {pid, base::ProcessStartTime(pid).value_or(0)}; }

// The state letter of a process (R, S, T, Z, ...); 0 when it cannot be read.
char State(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return 0;
  return static_cast<pid_t>(ppid);
}

// Live descendants whose command name is comm.
std::vector<Proc> Named(const std::string& comm) {
  std::vector<Proc> out;
  for (const auto& d : Descendants()) {
    std::istringstream in(d);
    pid_t pid = 0;
    std::string name;
    in >> pid >> name;
    if (name == comm) out.push_back(ProcOf(pid));
  }
  return out;
}

using Lifecycle = ProgramTest;

// However the program ends, the agent server it started ends with it: SIGKILL leaves it no
// chance to clean up, SIGHUP ends it like SIGTERM.
TEST_F(Lifecycle, AgentServerEndsWithTheProgram) {
  ASSERT_TRUE(tg.Start());
  Script({{"*", {{"text", "ok"}}}});
  struct Case {
    int sig;
    std::optional<int> status;  // nullopt: killed
    std::string logLine;
  };
  for (const Case& c : {Case{SIGKILL, std::nullopt, ""}, Case{SIGHUP, 0, "app: signal hangup — shutting down"},
                        Case{SIGQUIT, 0, "app: signal quit — shutting down"}}) {
    SCOPED_TRACE(strsignal(c.sig));
    ASSERT_NO_FATAL_FAILURE(Start(Config()));
    auto servers = Named("agent_server");
    ASSERT_EQ(servers.size(), 1u) << prog->Output();

    EXPECT_EQ(prog->Stop(c.sig, 30s), c.status) << prog->Output();
    if (!c.logLine.empty()) {
      EXPECT_NE(prog->Output().find(c.logLine), std::string::npos) << prog->Output();
    }
    EXPECT_TRUE(WaitUntil([&] { return !servers[0].Alive(); }, 15s))
        << "agent server pid " << servers[0].pid << " outlived the program";
    EXPECT_TRUE(WaitUntil([] { return Descendants().empty(); }, 10s)) << Descendants().front();
  }
}

// A run killed while the watcher of its agent server could not act (stopped) leaves the server
// behind; the next start stops it through the pid file beside the database, and leaves alone a
// process that merely got a recorded pid number (another start time).
TEST_F(Lifecycle, NextStartStopsWhatAKilledRunLeftBehind) {
  ASSERT_TRUE(tg.Start());
  Script({{"*", {{"text", "ok"}}}});
  RunConfig rc = Config();
  // A confined server ends with the program (its namespaces die with their parent): the pid file
  // is for one that runs without them.
  rc.sandbox = "off";
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  Child& first = *prog;
  auto servers = Named("agent_server");
  ASSERT_EQ(servers.size(), 1u);
  const Proc server = servers[0];
  const Proc watcher = ProcOf(ParentOf(server.pid));
  // The watcher is really stopped before the program dies, so nothing ends the server after.
  ASSERT_EQ(::kill(watcher.pid, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return State(watcher.pid) == 'T'; }, 10s));
  first.Stop(SIGKILL, 5s);
  ASSERT_TRUE(server.Alive()) << "the setup needs a left-behind agent server";

  // A stranger with a recorded pid but another start time.
  auto stranger = base::Process::Start(base::ProcessOptions{.program = "sleep", .args = {"100"}});
  ASSERT_TRUE(stranger.has_value());
  const Proc strangerProc = ProcOf((*stranger)->Pid());
  const fs::path pidFile = rc.db.string() + "-servers.pid";
  std::string record = ReadFile(pidFile);
  ASSERT_NE(record.find(std::to_string(server.pid) + " " + std::to_string(server.start) + " "), std::string::npos)
      << record;
  WriteFile(pidFile, record + std::to_string(strangerProc.pid) + " " + std::to_string(strangerProc.start + 1) + " " +
                         std::to_string(strangerProc.pid) + "\n");

  ASSERT_NO_FATAL_FAILURE(Start(rc));
  Child& second = *prog;
  EXPECT_FALSE(server.Alive()) << second.Output();
  EXPECT_FALSE(watcher.Alive()) << second.Output();
  EXPECT_TRUE(strangerProc.Alive());
  EXPECT_NE(second.Output().find("app: остановлен агент-сервер прошлого запуска (pid " + std::to_string(server.pid)),
            std::string::npos)
      << second.Output();
  // The record now lists the new run's server, not the old one.
  auto now = Named("agent_server");
  ASSERT_EQ(now.size(), 1u);
  record = ReadFile(pidFile);
  EXPECT_NE(record.find("\n" + std::to_string(now[0].pid) + " "), std::string::npos) << record;
  EXPECT_EQ(record.find("\n" + std::to_string(server.pid) + " "), std::string::npos) << record;
  EXPECT_EQ(second.Stop(SIGTERM, 30s), 0) << second.Output();
  EXPECT_FALSE(fs::exists(pidFile)) << ReadFile(pidFile);
  (*stranger)->Kill();
}

// An interrupt while the start still waits for an agent server that never answers ends the
// program at once, the server with it.
TEST_F(Lifecycle, InterruptDuringAHangingStart) {
  ASSERT_TRUE(tg.Start());
  const fs::path silent = tmp.Path() / "silent-server";
  WriteFile(silent, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(silent, fs::perms::owner_all);
  RunConfig rc = Config();
  rc.opencodeBin = silent.string();
  Launch(rc);
  ASSERT_TRUE(prog->Started()) << prog->StartError();
  ASSERT_TRUE(prog->WaitOutput("opencode serve: spawn", 30s)) << prog->Output();
  ASSERT_TRUE(WaitUntil([&] { return Named("sleep").size() == 1; }, 10s));
  const Proc server = Named("sleep")[0];

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGINT, "SIGINT during a hanging start"));
  EXPECT_EQ(prog->Output().find("app run:"), std::string::npos) << prog->Output();
  EXPECT_TRUE(WaitUntil([&] { return !server.Alive(); }, 10s));
}

// SIGTERM while the dev agent works: the run is cut, the task stays "running", its owner gets
// no status message and no post-mortem runs.
TEST_F(Lifecycle, TerminateInTheMiddleOfARun) {
  ASSERT_TRUE(tg.Start());
  ASSERT_GT(git.Start(), 0);
  ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"}}), "");
  Script(TaskScript({{"dev", {{"hang", true}}}}));
  const RunConfig rc = Config();
  ASSERT_NO_FATAL_FAILURE(Start(rc));
  ASSERT_NO_FATAL_FAILURE(Approve());
  ASSERT_TRUE(WaitUntil([&] { return Prompts("dev") > 0; }, 60s)) << prog->Output();
  const std::vector<std::string> before = Sent();
  ASSERT_EQ(before.back(), "Задача #1: running");

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM in the middle of a run"));
  const std::string out = prog->Output();
  EXPECT_NE(out.find("worker: task 1: прервана остановкой программы"), std::string::npos) << out;
  // The agent servers stop only after the run: the run was not failed by a vanished server.
  EXPECT_LT(out.find("worker: task 1: прервана остановкой программы"), out.find("corvantis: остановлен")) << out;

  std::string err;
  auto rows = QueryDB(rc.db, "SELECT status FROM tasks WHERE id = 1", &err);
  ASSERT_EQ(rows.size(), 1u) << err;
  EXPECT_EQ(rows[0][0], "running");
  EXPECT_EQ(QueryDB(rc.db, "SELECT agent FROM traces WHERE task_id = 1 AND agent = 'postmortem'").size(), 0u);
  EXPECT_EQ(Sent(), before);
  EXPECT_EQ(Prompts("postmortem"), 0);
  EXPECT_EQ(Descendants(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
