// Whole task runs through the real agent runner against the stand-in agent server, whose dev
// agent edits and commits files in the worktree, and the git host over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "opencode/pool.h"
#include "opencode/runner.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Json;

// Each test here creates a repository and an approved task, writes the agents' answers with
// Script, calls RunTask once, and then compares what the run left behind: the stored status, the
// notifications and, depending on the test, traces, received prompts and the branch on the git
// host. The script and the prompt log live in one directory shared by the suite, so tests count an
// agent's earlier prompts before the run and look only past that count. Script has to come before
// RunTask, and so do changes to opts_, such as a shorter timeout. The pool and runner are built
// anew for each test.
const std::string kAgentServer = CORVANTIS_FIXTURES_DIR "/agent_server/agent_server";

class EndToEnd : public WorkerEnv {
 protected:
  // The stand-in reads these on every prompt; set once, before any thread of the suite runs.
  static void SetUpTestSuite() {
    suiteDir_ = std::make_unique<testutil::TempDir>("worker-e2e");
    suite_ = suiteDir_->Path();
    setenv("AGENT_SERVER_SCRIPT", (suite_ / "script.json").c_str(), 1);
    setenv("AGENT_SERVER_LOG", (suite_ / "server.log").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The variables go before the directory they point into, so nothing later in the process
    // inherits paths to a released directory.
    unsetenv("AGENT_SERVER_SCRIPT");
    unsetenv("AGENT_SERVER_LOG");
    suiteDir_.reset();
  }

  void SetUp() override {
    WorkerEnv::SetUp();
    // The pool below takes this directory as its RootDir, so it has to exist before EnsureRoot is
    // called.
    fs::create_directories(Worktree());
    opencode::PoolOptions o;
    o.Bin = kAgentServer;
    // Spreads concurrent test processes over port ranges 100 apart, from 30000 to 59900. Pid 12345
    // gives 12345 % 300 = 45, hence 34500; two processes share a base only if their pids differ by
    // a multiple of 300.
    o.BasePort = 30000 + static_cast<int>(getpid() % 300) * 100;
    o.RootDir = Worktree();
    o.PollInterval = 50ms;
    o.Stdout = [](std::string_view) {};
    pool_ = opencode::NewPool(o);
    // An error object tests true when it holds an error, so ASSERT_FALSE means success. A failure
    // here ends SetUp and skips the test body, but TearDown still runs; pool_ is already set by
    // then, so its Close call has an object to work on.
    ASSERT_FALSE(pool_->EnsureRoot(base::Background()));
    opencode::RunnerOptions ro;
    ro.Pool = pool_;
    ro.PollInterval = 100ms;
    // Generous: committing a 200 MB file is one long tool step on a busy machine.
    ro.IdleTimeout = 90s;
    ro.HardTimeout = 180s;
    ro.Stdout = std::make_shared<testutil::DiscardLog>();
    auto r = std::make_shared<opencode::Runner>(ro);
    // Kept apart from opts_.Runner so that a test can copy these options, change one and install
    // another runner on the same pool.
    realRunner_ = r;
    opts_.Runner = r;
  }
  void TearDown() override {
    // The worker is released while the pool behind its runner is still open; the base fixture,
    // which was set up first, is torn down last.
    worker_.reset();
    pool_->Close();
    WorkerEnv::TearDown();
  }

  void Script(Json doc) {
    // Static, so the number keeps rising across the tests of the process, and two tests with
    // identical scripts still write different content.
    static int nonce = 0;
    doc["_nonce"] = ++nonce;  // new content: every agent starts at its first turn
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller can start a run.
    std::ofstream(suite_ / "script.json", std::ios::trunc) << doc.dump();
  }

  // Prompts the stand-in received for an agent, in order.
  std::vector<Json> Prompts(const std::string& agent) {
    std::vector<Json> out;
    std::istringstream in(ReadFile(suite_ / "server.log"));
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is not valid JSON yields a discarded value, which
      // is_object rejects, so an incomplete line is skipped instead of ending the test.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j["kind"] == "prompt" && j["agent"] == agent) out.push_back(j);
    }
    return out;
  }

  // The text is appended after formatting, so braces in it are not taken for placeholders. Task 7
  // with "running" gives "Задача #7: running".
  std::string T(const storage::Task& t, const std::string& rest) { return base::Format("Задача #{}: ", t.ID) + rest; }

  static inline std::unique_ptr<testutil::TempDir> suiteDir_;
  static inline fs::path suite_;
  std::shared_ptr<opencode::Pool> pool_;
  std::shared_ptr<opencode::Runner> realRunner_;
};

TEST_F(EndToEnd, ReviewSendsWorkBackOnceThenTheBranchIsPushed) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "e2e1", "hello.txt приветствует");
  size_t devBefore = Prompts("dev").size();
  // An array gives an agent one answer per turn: dev writes "hi" and then "привет", the reviewer
  // refuses and then accepts. The two verdicts are wrapped differently, one after a line of prose
  // and one in a code fence, so the run also shows that both forms are understood.
  Script({
      {"dev", Json::array({
                  {{"edits", {{{"repo", "api"}, {"files", {{"hello.txt", "hi\n"}}}, {"commit", "add hello"}}}},
                   {"text", "Добавил hello.txt"}},
                  {{"edits", {{{"repo", "api"}, {"files", {{"hello.txt", "привет\n"}}}, {"commit", "translate hello"}}}},
                   {"text", "Перевёл"}},
              })},
      {"reviewer", Json::array({
                       {{"text", "Вердикт:\n" + Verdict(false, {"hello.txt: нужно по-русски"})}},
                       {{"text", "```json\n" + Verdict(true) + "\n```"}},
                   })},
  });

  ASSERT_FALSE(RunTask(task));

  EXPECT_EQ(StoredStatus(task.ID), "success");
  EXPECT_EQ(notifier_->Texts(), (std::vector<std::string>{
                                    T(task, "running"),
                                    T(task, "dev → reviewer (итерация 1)"),
                                    T(task, "reviewer → dev на доработку (итерация 1)"),
                                    T(task, "dev → reviewer (итерация 2)"),
                                    T(task, "success"),
                                }));
  EXPECT_EQ(events_->StatusChanges(task.ID), (std::vector<std::string>{"approved→running", "running→success"}));
  auto traces = Traces(task.ID);
  // ASSERT rather than EXPECT, because the checks below index the traces. The refused review
  // counts as a failed reviewer step although the task itself succeeds.
  ASSERT_EQ(TraceSummary(task.ID),
            (std::vector<std::string>{"dev:success", "reviewer:failed", "dev:success", "reviewer:success"}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& t : traces) EXPECT_EQ(t.SessionID.rfind("ses_", 0), 0u) << t.Agent;
  EXPECT_EQ(traces[0].Output, "Добавил hello.txt");
  // "+hi" is the line added by the first dev turn, so the first reviewer was shown the actual
  // change and not just dev's answer.
  EXPECT_NE(traces[1].Prompt.find("+hi"), std::string::npos);

  // The agents worked in the worktree; the second dev run was told what to fix.
  auto dev = Prompts("dev");
  ASSERT_EQ(dev.size(), devBefore + 2);
  EXPECT_EQ(dev[devBefore]["directory"], Worktree());
  EXPECT_TRUE(dev[devBefore + 1]["text"].get<std::string>().ends_with("повторно:\n- hello.txt: нужно по-русски\n"));

  // git log lists the newest commit first. The refused commit stays in the history and the rework
  // goes on top of it.
  EXPECT_EQ(server_->BareGit("api", {"log", "--format=%s", "feat/e2e1"}).output, "translate hello\nadd hello\ninitial");
  // The script wrote "привет\n"; the expected text lacks the newline because BareGit's output
  // comes without the trailing one.
  EXPECT_EQ(server_->BareGit("api", {"show", "feat/e2e1:hello.txt"}).output, "привет");
  EXPECT_EQ(logs_->Text().find(kToken), std::string::npos);
  EXPECT_EQ(ReadFile(fs::path(Worktree()) / "api" / ".git" / "config").find(kToken), std::string::npos);
}

TEST_F(EndToEnd, ALatin1FileInTheChangeIsReviewedAndPushed) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "latin1");
  size_t reviewerBefore = Prompts("reviewer").size();
  // A single object in place of an array is enough when the agent is asked once.
  Script({
      {"dev", {{"edits", {{{"repo", "api"},
                           {"encoding", "latin1"},
                           {"files", {{"gruss.txt", "Grüße aus Köln\n"}}},
                           {"commit", "add greeting"}}}},
               {"text", "Gruß hinzugefügt"}}},
      {"reviewer", {{"text", Verdict(true)}}},
  });

  ASSERT_FALSE(RunTask(task)) << logs_->Text();

  EXPECT_EQ(StoredStatus(task.ID), "success") << logs_->Text();
  EXPECT_EQ(notifier_->Texts(), (std::vector<std::string>{T(task, "running"), T(task, "dev → reviewer (итерация 1)"),
                                                          T(task, "success")}));
  // The branch holds the file byte for byte; the reviewer read it with replacement characters.
  EXPECT_EQ(server_->BareGit("api", {"show", "feat/latin1:gruss.txt"}).output, "Gr\xFC\xDF" "e aus K\xF6ln");
  auto reviewer = Prompts("reviewer");
  ASSERT_EQ(reviewer.size(), reviewerBefore + 1);
  // Each byte that is invalid as UTF-8 becomes one U+FFFD: two in a row for FC and DF in the first
  // word, one for F6 in the last.
  EXPECT_NE(reviewer.back()["text"].get<std::string>().find("+Gr\uFFFD\uFFFDe aus K\uFFFDln"), std::string::npos)
      << reviewer.back()["text"];
  // The reviewer's trace holds what it was sent, so a UTF-8 reader can read the row.
  auto traces = Traces(task.ID);
  ASSERT_EQ(traces.back().Agent, "reviewer");
  EXPECT_EQ(traces.back().Prompt, reviewer.back()["text"].get<std::string>());
}

// A 200 MB generated file beside a small change: the reviewer gets a bounded prompt that holds
// the small file whole and names the large one, answers per criterion, and the owner sees them.
TEST_F(EndToEnd, AHugeGeneratedFileIsNamedAndTheSmallChangeReviewed) {
  CreateRepo("api");
  // The criteria are written as dashes here, yet the final notification numbers them 1 and 2 in
  // the same order.
  auto task = ApprovedTask({"api"}, "huge", "- есть small.txt\n- данные сгенерированы");
  size_t reviewerBefore = Prompts("reviewer").size();
  Script({
      {"dev", {{"edits", {{{"repo", "api"},
                           {"files", {{"small.txt", "small change\n"}}},
                           {"generate", {{"data/dump.txt", 200 * 1000 * 1000}}},
                           {"commit", "small change and a dump"}}}},
               {"text", "Готово"}}},
      {"reviewer", {{"verdict", {{"passed", true}}}}},
  });

  ASSERT_FALSE(RunTask(task)) << logs_->Text();

  EXPECT_EQ(StoredStatus(task.ID), "success") << logs_->Text();
  auto reviewer = Prompts("reviewer");
  ASSERT_EQ(reviewer.size(), reviewerBefore + 1);
  const std::string prompt = reviewer.back()["text"].get<std::string>();
  // The limit is 1 MiB, 1048576 bytes, for the entire prompt, while the generated file alone has
  // 200000000.
  EXPECT_LE(prompt.size(), 1u << 20);
  EXPECT_NE(prompt.find("diff --git a/small.txt b/small.txt"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("+small change\n"), std::string::npos);
  EXPECT_NE(prompt.find("data/dump.txt  (не вошёл в лимит, не показан)"), std::string::npos);
  EXPECT_NE(prompt.find("в папке репозитория ./api: git diff origin/main...HEAD -- <файл>"), std::string::npos);
  EXPECT_EQ(notifier_->Texts().back(), T(task, "критерии приёмки\n✅ 1. есть small.txt\n✅ 2. данные сгенерированы"));
}

// The reviewer says "passed" but marks one of three criteria not met: the work goes back naming
// it, and once all are met the owner gets them after the success.
TEST_F(EndToEnd, AnUnmetCriterionSendsTheWorkBackDespiteAPass) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "crit", "1. ping.txt есть\n2. pong.txt есть\n3. README не тронут");
  size_t devBefore = Prompts("dev").size();
  // The key in "unmet" is the criterion's number and the value is the reviewer's remark. The first
  // review therefore says passed but leaves criterion 2 open; the second has no unmet entry.
  Script({
      {"dev", Json::array({
                  {{"edits", {{{"repo", "api"}, {"files", {{"ping.txt", "ping\n"}}}, {"commit", "ping"}}}}, {"text", "1"}},
                  {{"edits", {{{"repo", "api"}, {"files", {{"pong.txt", "pong\n"}}}, {"commit", "pong"}}}}, {"text", "2"}},
              })},
      {"reviewer", Json::array({
                       {{"verdict", {{"passed", true}, {"unmet", {{"2", "pong.txt нет"}}}}}},
                       {{"verdict", {{"passed", true}}}},
                   })},
  });

  ASSERT_FALSE(RunTask(task)) << logs_->Text();

  EXPECT_EQ(StoredStatus(task.ID), "success");
  auto dev = Prompts("dev");
  ASSERT_EQ(dev.size(), devBefore + 2);
  // The line returned to dev joins the criterion as the task states it, "2. pong.txt есть", with
  // the reviewer's remark "pong.txt нет".
  EXPECT_TRUE(dev.back()["text"].get<std::string>().ends_with(
      "Не выполнены критерии готовности:\n- 2. pong.txt есть — pong.txt нет\n"))
      << dev.back()["text"];
  EXPECT_EQ(TraceSummary(task.ID),
            (std::vector<std::string>{"dev:success", "reviewer:failed", "dev:success", "reviewer:success"}));
  const auto texts = notifier_->Texts();
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], T(task, "success"));
  EXPECT_EQ(texts.back(), T(task, "критерии приёмки\n✅ 1. ping.txt есть\n✅ 2. pong.txt есть\n✅ 3. README не тронут"));
  // The stored result is that of the second review: criterion 2, unmet in the first, is marked as
  // met.
  EXPECT_EQ(model::CriteriaLines(*opts_.Store->LastReviewCriteria(base::Background(), task.ID)),
            "✅ 1. ping.txt есть\n✅ 2. pong.txt есть\n✅ 3. README не тронут");
}

TEST_F(EndToEnd, AStalledRemoteFailsThePushStep) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "stall");
  opts_.GitLowSpeedTime = 1s;
  server_->StallPushes("api", true);
  Script({
      {"dev", {{"edits", {{{"repo", "api"}, {"files", {{"s.txt", "s\n"}}}, {"commit", "add s"}}}}, {"text", "Готово"}}},
      {"reviewer", {{"text", Verdict(true)}}},
      {"postmortem", {{"text", "Сеть зависла"}}},
  });

  auto t0 = std::chrono::steady_clock::now();
  auto err = RunTask(task);
  auto took = std::chrono::steady_clock::now() - t0;
  // Lifted before the checks, so that an ASSERT leaving the test early cannot leave the host
  // stalling.
  server_->StallPushes("api", false);

  // The error answers to both kinds: the step that failed and the reason it failed.
  EXPECT_TRUE(base::Is(err, ErrReviewPush)) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrGitStalled)) << err.Message();
  EXPECT_NE(err.Message().find("E5: git transfer stalled (меньше 1000 байт/с за 1s): git [push origin HEAD:feat/stall]: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(StoredStatus(task.ID), "failed");
  auto texts = notifier_->Texts();
  // The four are running, the handover to the reviewer, failed and the analysis; the checks below
  // index the last two.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], T(task, "failed"));
  EXPECT_EQ(texts[3], T(task, "🔍 анализ (после failed)\nСеть зависла"));
  // rev-parse --verify exits non-zero for a ref that does not exist, so the stalled push left no
  // branch on the host.
  EXPECT_NE(server_->BareGit("api", {"rev-parse", "--verify", "-q", "feat/stall"}).exitCode, 0);
  // The duration is printed and not checked, since it depends on the machine.
  std::printf("task run with a stalled push ended after %lld ms (low-speed time 1 s)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(EndToEnd, DevTimeoutEndsInAPostMortemThatReadsTheSession) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "e2e2");
  // The copy keeps the fixture's pool and its 180 s hard timeout. Only the idle limit drops, to
  // 1.5 s, so that is the limit the hanging dev agent reaches first.
  opencode::RunnerOptions quick = realRunner_->Options();
  quick.IdleTimeout = 1500ms;
  opts_.Runner = std::make_shared<opencode::Runner>(quick);
  size_t reviewerBefore = Prompts("reviewer").size();
  Script({
      {"dev", {{"hang", true}}},
      {"postmortem", {{"text", "Почему так случилось:\n- агент завис"}}},
  });

  // A dev timeout is recorded in the task's status and not returned as an error, unlike the failed
  // push in the test above.
  ASSERT_FALSE(RunTask(task));

  EXPECT_EQ(StoredStatus(task.ID), "timeout");
  EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:timeout", "postmortem:success"}));
  auto traces = Traces(task.ID);
  EXPECT_EQ(traces[0].SessionID.rfind("ses_", 0), 0u);
  // The post-mortem saw the dev session's transcript, not the "unavailable" placeholder.
  EXPECT_NE(traces[1].Prompt.find("session_id: " + traces[0].SessionID + "\n"), std::string::npos);
  auto section = traces[1].Prompt.find("-- Транскрипт сессии (шаги агента) --\n");
  ASSERT_NE(section, std::string::npos);
  // The search starts at the section heading, so a match earlier in the prompt does not count.
  EXPECT_NE(traces[1].Prompt.find("\n== Ассистент (stand-in/stand-in-model) finish=error ==\n", section), std::string::npos)
      << traces[1].Prompt;
  EXPECT_EQ(notifier_->Texts(), (std::vector<std::string>{T(task, "running"), T(task, "timeout"),
                                                          T(task, "🔍 анализ (после timeout)\nПочему так случилось:\n- агент завис")}));
  // The count has not moved: after a dev timeout the run goes to the post-mortem without asking
  // the reviewer.
  EXPECT_EQ(Prompts("reviewer").size(), reviewerBefore);
}

}  // namespace
}  // namespace corvantis::worker
