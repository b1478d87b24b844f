// A task whose run the program's end cut off is taken up at the next start: after a kill, after
// a stop (which does not count), until unseen cuts in a row end it; a branch the cut run pushed
// is built on.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/harness.h"

namespace corvantis::e2e {
namespace {

const char kResumed[] = "Задача #1: прервана остановкой программы, запускаю заново.";

class ResumeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BecomeSubreaper(); }
  void SetUp() override {
    ASSERT_TRUE(tg.Start());
    ASSERT_GT(git.Start(), 0);
    ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"}}), "");
    rc.telegramURL = tg.BaseURL();
    rc.opencodeBin = AgentServerBin();
    rc.worktree = tmp.Path() / "worktree";
    rc.db = tmp.Path() / "corvantis.db";
    rc.gitBaseURL = git.BaseURL();
  }
  void TearDown() override {
    if (prog) stop(SIGKILL);
    WriteFile(tmp.Path() / "corvantis.log", log);  // kept with CORVANTIS_E2E_KEEP
    tg.Stop();
    git.Stop();
    KillDescendants();
  }

  // The dev agent's answer for the next runs; the analyst always proposes the task.
  void script(const nlohmann::json& dev) {
    const nlohmann::json propose = {{"phase", "propose"},
                                    {"title", "Эндпоинт здоровья"},
                                    {"goal", "Добавить файл health.txt"},
                                    {"repos", {"svc"}},
                                    {"why", "Мониторинг"},
                                    {"ac", "health.txt содержит ok"},
                                    {"chat_reply", "Предлагаю черновик"}};
    const nlohmann::json s = {
        {"analyst", {{{"text", propose.dump()}}}},
        {"dev", dev},
        {"reviewer", {{"text", R"({"passed":true,"critical_issues":[],"solid_violations":[],"comments":[]})"}}},
        {"*", {{"text", "ok"}}}};
    WriteFile(tmp.Path() / "agent_script.json", s.dump());
  }

  void start() {
    prog = StartCorvantis(tmp.Path(), rc,
                          {{"AGENT_SERVER_SCRIPT", (tmp.Path() / "agent_script.json").string()},
                           {"AGENT_SERVER_LOG", (tmp.Path() / "agent_server.jsonl").string()},
                           {"HOME", (tmp.Path() / "home").string()}});
    ASSERT_TRUE(prog->Started()) << prog->StartError();
    ASSERT_TRUE(prog->WaitOutput("app: worker started", 60s)) << prog->Output();
  }

  std::optional<int> stop(int sig) {
    auto status = prog->Stop(sig, 30s);
    log += prog->Output() + "\n----- next start -----\n";
    prog.reset();
    return status;
  }

  size_t sent() const { return SentTexts(tg, kOwnerChat).size(); }
  bool waitSent(size_t n, Clock::duration limit) const {
    return WaitUntil([&] { return sent() >= n; }, limit);
  }

  // The owner's dialogue up to the approved task (the run starts right after).
  void approve() {
    tg.PushMessage(kOwnerChat, "/start");
    ASSERT_TRUE(waitSent(1, 20s)) << prog->Output();
    tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
    ASSERT_TRUE(waitSent(2, 60s)) << prog->Output();
    tg.PushMessage(kOwnerChat, "создавай");
  }

  int devPrompts() const {
    int n = 0;
    std::istringstream in(ReadFile(tmp.Path() / "agent_server.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "prompt" && j.value("agent", "") == "dev") ++n;
    }
    return n;
  }
  void waitDevPrompts(int n) {
    ASSERT_TRUE(WaitUntil([&] { return devPrompts() >= n; }, 60s)) << prog->Output();
  }

  std::string q(const std::string& sql) {
    std::string err;
    auto rows = QueryDB(rc.db, sql, &err);
    if (rows.empty() || rows[0].empty()) return "<none " + err + ">";
    return rows[0][0];
  }

  std::vector<std::string> since(size_t n) const {
    auto all = SentTexts(tg, kOwnerChat);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
  }

  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  fixtures::GitHttpServer git{(tmp.Path() / "remote").string(), kGitToken};
  RunConfig rc;
  std::unique_ptr<Child> prog;
  std::string log;
};

const nlohmann::json kHang = {{"hang", true}};

// Killed while the dev agent works; the cut run had already pushed its branch. The next start
// takes the task up (counted), a SIGINT then cuts it again (not counted), and the start after
// that runs it to success on top of the pushed work.
TEST_F(ResumeE2E, KilledRunResumesOnThePushedBranchAndAStopDoesNotCount) {
  script(kHang);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(approve());
  ASSERT_NO_FATAL_FAILURE(waitDevPrompts(1));
  ASSERT_EQ(SentTexts(tg, kOwnerChat).back(), "Задача #1: running");
  EXPECT_EQ(stop(SIGKILL), std::nullopt);
  ASSERT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "running");

  // What the cut run pushed before it died.
  const std::string branch = "feat/" + q("SELECT task_tag FROM tasks WHERE id = 1");
  ASSERT_EQ(git.BareGit("svc", {"branch", branch, "main"}).exitCode, 0);
  ASSERT_EQ(git.CommitTo("svc", branch, {{"early.txt", "pushed before the kill\n"}}, "pushed before the kill"), "");

  size_t before = sent();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitDevPrompts(2));
  ASSERT_TRUE(waitSent(before + 2, 10s)) << prog->Output();
  EXPECT_EQ(since(before), (std::vector<std::string>{kResumed, "Задача #1: running"}));
  EXPECT_EQ(q("SELECT cuts_in_row || '|' || resumes FROM task_run_cuts WHERE task_id = 1"), "1|1");
  // The killed run's dev trace was closed at this start.
  EXPECT_EQ(q("SELECT status || '|' || output || '|' || (finished_at IS NOT NULL) FROM traces "
              "WHERE task_id = 1 AND agent = 'dev' ORDER BY id LIMIT 1"),
            "failed|прервано перезапуском|1");

  EXPECT_EQ(stop(SIGINT), 0);
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "running");
  EXPECT_EQ(q("SELECT clean_stop || '|' || cuts_in_row FROM task_run_cuts WHERE task_id = 1"), "1|1");

  script({{"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "add health"}}}},
          {"text", "Готово"}});
  before = sent();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(WaitUntil([&] { return !since(before).empty() && since(before).back() == "Задача #1: success"; }, 120s))
      << prog->Output();
  EXPECT_EQ(since(before), (std::vector<std::string>{kResumed, "Задача #1: running",
                                                     "Задача #1: dev → reviewer (итерация 1)", "Задача #1: success"}));
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "success");
  // The stop was free, and the run's own end cleared the count; the resumes stay on record.
  EXPECT_EQ(q("SELECT clean_stop || '|' || cuts_in_row || '|' || resumes FROM task_run_cuts WHERE task_id = 1"),
            "0|0|2");
  EXPECT_EQ(git.BareGit("svc", {"log", "--format=%s", branch}).output,
            "add health\npushed before the kill\ninitial");
  EXPECT_EQ(git.BareGit("svc", {"show", branch + ":early.txt"}).output, "pushed before the kill");
  EXPECT_EQ(git.BareGit("svc", {"show", branch + ":health.txt"}).output, "ok");

  before = sent();
  tg.PushMessage(kOwnerChat, "/status 1");
  ASSERT_TRUE(waitSent(before + 1, 20s)) << prog->Output();
  EXPECT_EQ(since(before), std::vector<std::string>{"Задача #1: success\nПерезапусков после остановки: 2"});
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
}

// A task that is cut by a kill each time it runs is taken up twice, and the third kill in a row
// ends it "failed" with the reason, without a post-mortem.
TEST_F(ResumeE2E, ThreeKillsInARowEndTheTask) {
  script(kHang);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(approve());
  for (int kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_NO_FATAL_FAILURE(waitDevPrompts(kill));
    EXPECT_EQ(stop(SIGKILL), std::nullopt);
    ASSERT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "running");
    const size_t before = sent();
    ASSERT_NO_FATAL_FAILURE(start());
    if (kill < 3) {
      ASSERT_TRUE(waitSent(before + 2, 30s)) << prog->Output();
      EXPECT_EQ(since(before), (std::vector<std::string>{kResumed, "Задача #1: running"}));
    } else {
      ASSERT_TRUE(waitSent(before + 1, 30s)) << prog->Output();
      EXPECT_EQ(since(before),
                std::vector<std::string>{"Задача #1: failed — прервана 3 раз подряд, больше не перезапускаю."});
    }
  }
  EXPECT_EQ(q("SELECT status FROM tasks WHERE id = 1"), "failed");
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE task_id = 1 AND status = 'running'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE task_id = 1 AND output = 'прервано перезапуском'"), "3");
  // Nothing more happens to it: no new run, no post-mortem.
  const size_t after = sent();
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(sent(), after);
  EXPECT_EQ(devPrompts(), 3);
  EXPECT_EQ(q("SELECT count(*) FROM traces WHERE task_id = 1 AND agent = 'postmortem'"), "0");
}

}  // namespace
}  // namespace corvantis::e2e
