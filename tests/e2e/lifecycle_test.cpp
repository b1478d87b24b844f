// The program's life as seen from outside: how it ends on each signal (also while it is still
// starting, and in the middle of a task run), that its agent servers never outlive it, and that
// servers a killed run left behind are stopped by the next start.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "e2e/harness.h"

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

long long Millis(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BecomeSubreaper(); }
  void TearDown() override {
    for (auto& p : progs) {
      p->Stop(SIGKILL, 5s);
      log += p->Output();
    }
    WriteFile(tmp.Path() / "corvantis.log", log);  // kept with CORVANTIS_E2E_KEEP
    tg.Stop();
    git.Stop();
    KillDescendants();
  }

  RunConfig Config() {
    RunConfig rc;
    rc.telegramURL = tg.BaseURL();
    rc.opencodeBin = AgentServerBin();
    rc.worktree = tmp.Path() / "worktree";
    rc.db = tmp.Path() / "corvantis.db";
    rc.gitBaseURL = git.Port() > 0 ? git.BaseURL() : "";
    return rc;
  }

  Child& Start(const RunConfig& rc) {
    progs.push_back(StartCorvantis(tmp.Path(), rc,
                                   {{"AGENT_SERVER_SCRIPT", (tmp.Path() / "agent_script.json").string()},
                                    {"AGENT_SERVER_LOG", agentLog().string()},
                                    {"HOME", (tmp.Path() / "home").string()}}));
    return *progs.back();
  }

  fs::path agentLog() const { return tmp.Path() / "agent_server.jsonl"; }

  // Prompts the stand-in agent server received, as "agent" names in order.
  std::vector<std::string> Prompted() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(agentLog()));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "prompt") out.push_back(j.value("agent", ""));
    }
    return out;
  }

  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  fixtures::GitHttpServer git{(tmp.Path() / "remote").string(), kGitToken};
  std::vector<std::unique_ptr<Child>> progs;
  std::string log;
};

// However the program ends, the agent server it started ends with it: SIGKILL leaves it no
// chance to clean up, SIGHUP ends it like SIGTERM.
TEST_F(Lifecycle, AgentServerEndsWithTheProgram) {
  ASSERT_TRUE(tg.Start());
  WriteFile(tmp.Path() / "agent_script.json", R"({"*": {"text": "ok"}})");
  struct Case {
    int sig;
    std::optional<int> status;  // nullopt: killed
    std::string logLine;
  };
  for (const Case& c : {Case{SIGKILL, std::nullopt, ""}, Case{SIGHUP, 0, "app: signal hangup — shutting down"},
                        Case{SIGQUIT, 0, "app: signal quit — shutting down"}}) {
    SCOPED_TRACE(strsignal(c.sig));
    Child& prog = Start(Config());
    ASSERT_TRUE(prog.Started()) << prog.StartError();
    ASSERT_TRUE(prog.WaitOutput("app: worker started", 60s)) << prog.Output();
    auto servers = Named("agent_server");
    ASSERT_EQ(servers.size(), 1u) << prog.Output();

    EXPECT_EQ(prog.Stop(c.sig, 30s), c.status) << prog.Output();
    if (!c.logLine.empty()) {
      EXPECT_NE(prog.Output().find(c.logLine), std::string::npos) << prog.Output();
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
  WriteFile(tmp.Path() / "agent_script.json", R"({"*": {"text": "ok"}})");
  const RunConfig rc = Config();
  Child& first = Start(rc);
  ASSERT_TRUE(first.Started()) << first.StartError();
  ASSERT_TRUE(first.WaitOutput("app: worker started", 60s)) << first.Output();
  auto servers = Named("agent_server");
  ASSERT_EQ(servers.size(), 1u);
  const Proc server = servers[0];
  const Proc watcher = ProcOf(ParentOf(server.pid));
  ASSERT_EQ(::kill(watcher.pid, SIGSTOP), 0);
  first.Stop(SIGKILL, 5s);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.Alive()) << "the setup needs a left-behind agent server";

  // A stranger with a recorded pid but another start time.
  auto stranger = base::Process::Start(base::ProcessSpec{.program = "sleep", .args = {"100"}});
  ASSERT_TRUE(stranger.has_value());
  const Proc strangerProc = ProcOf((*stranger)->Pid());
  const fs::path pidFile = rc.db.string() + "-servers.pid";
  std::string record = ReadFile(pidFile);
  ASSERT_NE(record.find(std::to_string(server.pid) + " " + std::to_string(server.start) + " "), std::string::npos)
      << record;
  WriteFile(pidFile, record + std::to_string(strangerProc.pid) + " " + std::to_string(strangerProc.start + 1) + " " +
                         std::to_string(strangerProc.pid) + "\n");

  Child& second = Start(rc);
  ASSERT_TRUE(second.Started()) << second.StartError();
  ASSERT_TRUE(second.WaitOutput("app: worker started", 60s)) << second.Output();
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
  Child& prog = Start(rc);
  ASSERT_TRUE(prog.Started()) << prog.StartError();
  ASSERT_TRUE(prog.WaitOutput("opencode serve: spawn", 30s)) << prog.Output();
  ASSERT_TRUE(WaitUntil([&] { return Named("sleep").size() == 1; }, 10s));
  const Proc server = Named("sleep")[0];

  Clock::duration took{};
  EXPECT_EQ(prog.Stop(SIGINT, 30s, &took), 0) << prog.Output();
  std::printf("e2e: SIGINT during a hanging start to exit took %lld ms\n", Millis(took));
  EXPECT_NE(prog.Output().find("app: signal interrupt — shutting down"), std::string::npos) << prog.Output();
  EXPECT_NE(prog.Output().find("corvantis: остановлен"), std::string::npos) << prog.Output();
  EXPECT_EQ(prog.Output().find("app run:"), std::string::npos) << prog.Output();
  EXPECT_TRUE(WaitUntil([&] { return !server.Alive(); }, 10s));
}

// SIGTERM while the dev agent works: the run is cut, the task stays "running", its owner gets
// no status message and no post-mortem runs.
TEST_F(Lifecycle, TerminateInTheMiddleOfARun) {
  ASSERT_TRUE(tg.Start());
  ASSERT_GT(git.Start(), 0);
  ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"}}), "");
  const nlohmann::json propose = {{"phase", "propose"},
                                  {"title", "Эндпоинт здоровья"},
                                  {"goal", "Добавить файл health.txt"},
                                  {"repos", {"svc"}},
                                  {"why", "Мониторинг"},
                                  {"ac", "health.txt содержит ok"},
                                  {"chat_reply", "Предлагаю черновик"}};
  const nlohmann::json script = {{"analyst", {{{"text", propose.dump()}}}},
                                 {"dev", {{"hang", true}}},
                                 {"*", {{"text", "ok"}}}};
  WriteFile(tmp.Path() / "agent_script.json", script.dump());
  RunConfig rc = Config();
  Child& prog = Start(rc);
  ASSERT_TRUE(prog.Started()) << prog.StartError();
  ASSERT_TRUE(prog.WaitOutput("app: worker started", 60s)) << prog.Output();

  tg.PushMessage(kOwnerChat, "/start");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 1; }, 20s)) << prog.Output();
  tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
  ASSERT_TRUE(WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= 2; }, 60s)) << prog.Output();
  tg.PushMessage(kOwnerChat, "создавай");
  auto devWorking = [&] {
    auto p = Prompted();
    return std::find(p.begin(), p.end(), "dev") != p.end();
  };
  ASSERT_TRUE(WaitUntil(devWorking, 60s)) << prog.Output();
  const std::vector<std::string> before = SentTexts(tg, kOwnerChat);
  ASSERT_EQ(before.back(), "Задача #1: running");

  Clock::duration took{};
  EXPECT_EQ(prog.Stop(SIGTERM, 30s, &took), 0) << prog.Output();
  std::printf("e2e: SIGTERM in the middle of a run to exit took %lld ms\n", Millis(took));
  const std::string out = prog.Output();
  EXPECT_NE(out.find("worker: task 1: прервана остановкой программы"), std::string::npos) << out;
  // The agent servers stop only after the run: the run was not failed by a vanished server.
  EXPECT_LT(out.find("worker: task 1: прервана остановкой программы"), out.find("corvantis: остановлен")) << out;

  std::string err;
  auto rows = QueryDB(rc.db, "SELECT status FROM tasks WHERE id = 1", &err);
  ASSERT_EQ(rows.size(), 1u) << err;
  EXPECT_EQ(rows[0][0], "running");
  EXPECT_EQ(QueryDB(rc.db, "SELECT agent FROM traces WHERE task_id = 1 AND agent = 'postmortem'").size(), 0u);
  EXPECT_EQ(SentTexts(tg, kOwnerChat), before);
  auto prompted = Prompted();
  EXPECT_EQ(std::count(prompted.begin(), prompted.end(), "postmortem"), 0);
  EXPECT_EQ(Descendants(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
