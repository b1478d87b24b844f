// Task runs against a real store and a real git host, with a scripted agent runner.
#include <gtest/gtest.h>

#include "base/format.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

// Common ground for the runs below: a test queues steps per agent name on runner_, calls RunTask,
// and then compares the stored status, traces, owner messages, status events and the remote
// branch. Several tests loop over cases within one fixture, so messages pile up from case to case
// and are then read from the end.
class TaskRuns : public WorkerEnv {
 protected:
  base::ContextPtr ctx = base::Background();

  // Builds the exact text the owner gets, for example "Задача #5: running" for a task with ID 5.
  std::string T(const storage::Task& t, const std::string& rest) { return base::Format("Задача #{}: ", t.ID) + rest; }
  // Commit subjects of a branch, newest first, read from the server's repository, so they show
  // what was pushed and not merely what was committed in the worktree.
  std::string RemoteLog(const std::string& repo, const std::string& branch) {
    return server_->BareGit(repo, {"log", "--format=%s", branch}).output;
  }
};

// The shortest successful run: one dev step, one passing review, then the push. The tag is given
// with spaces around it to show that the branch name does not keep them.
TEST_F(TaskRuns, PassingFirstReviewPushesTheBranch) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, " t1 ");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "feature.txt", "feature\n", "ses_dev"));
  runner_->Add("reviewer", Answer("Проверил.\n" + Verdict(true), opencode::RunEnd::Answered, "ses_rev"));

  // RunTask returns an error value that tests true when set. A task that ends as failed or timed
  // out can still return none, so the stored status is checked separately.
  ASSERT_FALSE(RunTask(task, ctx));

  EXPECT_EQ(StoredStatus(task.ID), "success");
  EXPECT_EQ(notifier_->Texts(),
            (std::vector<std::string>{T(task, "running"), T(task, "dev → reviewer (итерация 1)"), T(task, "success")}));
  EXPECT_EQ(notifier_->Chats(), std::vector<std::string>(3, "chat-42"));
  // The handover from dev to reviewer is told to the owner but is not a status change, so two
  // events stand against three messages.
  EXPECT_EQ(events_->StatusChanges(task.ID), (std::vector<std::string>{"approved→running", "running→success"}));

  auto traces = Traces(task.ID);
  // The size has to be right before traces[0] and traces[1] are indexed.
  ASSERT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:success", "reviewer:success"}));
  EXPECT_EQ(traces[0].SessionID, "ses_dev");
  EXPECT_EQ(traces[0].Output, "сделано: feature.txt");
  EXPECT_TRUE(traces[0].FinishedAt.Valid);
  EXPECT_EQ(traces[1].SessionID, "ses_rev");
  // The trace keeps the reviewer's whole answer, including the prose in front of the JSON.
  EXPECT_EQ(traces[1].Output, "Проверил.\n" + Verdict(true));
  // The reviewer judged the diff of the branch (the tag is trimmed).
  EXPECT_NE(traces[1].Prompt.find("===== DIFF repo: api (branch feat/t1) ====="), std::string::npos);
  EXPECT_NE(traces[1].Prompt.find("+feature"), std::string::npos);

  EXPECT_EQ(RemoteLog("api", "feat/t1"), "dev: feature.txt\ninitial");
  // Both agents work in the same directory, and neither call is given a session to continue.
  for (const auto& c : runner_->Calls()) {
    EXPECT_EQ(c.dir, Worktree());
    EXPECT_EQ(c.sessionID, "");
  }
  EXPECT_TRUE(runner_->CallsOf("postmortem").empty());
  EXPECT_NE(logs_->Text().find(base::Format("worker: task {}: dev вердикт (хвост): сделано: feature.txt", task.ID)),
            std::string::npos);
  // The line break right after "yes" pins that no issue lists follow in the summary.
  EXPECT_NE(logs_->Text().find("reviewer: вердикт: passed=yes\n"), std::string::npos);
}

// Two failed reviews and then a pass: the dev is called again after each failure, and nothing is
// pushed until the third review accepts the work.
TEST_F(TaskRuns, FailedReviewsSendOnlyTheLatestCommentsBack) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "t2");
  for (int i = 1; i <= 3; ++i) {
    // A different file per round gives each dev step something new to commit, so the rounds can be
    // told apart in the branch log.
    runner_->Add("dev", DevCommits(Worktree(), {"api"}, Name("f", i) + ".txt", "v\n"));
  }
  // The critical issue is there to show where it goes: it appears in the log summary, while the
  // dev's next prompt gets the comments alone.
  runner_->Add("reviewer", Answer(R"({"passed": false, "critical_issues": ["утечка"], "comments": ["c1a", "c1b"]})"));
  runner_->Add("reviewer", Answer(Verdict(false, {"c2"})));
  runner_->Add("reviewer", Answer(Verdict(true)));

  ASSERT_FALSE(RunTask(task, ctx));

  auto dev = runner_->CallsOf("dev");
  ASSERT_EQ(dev.size(), 3u);
  EXPECT_EQ(dev[0].prompt.find("РЕВЬЮ НЕ ПРОЙДЕНО"), std::string::npos);
  // Matching the end of the prompt also proves that nothing follows the two comments.
  EXPECT_TRUE(dev[1].prompt.ends_with("⚠ РЕВЬЮ НЕ ПРОЙДЕНО по ветке feat/t2. Прочитай и исправь каждый пункт, затем "
                                      "закоммить повторно:\n- c1a\n- c1b\n"));
  EXPECT_EQ(dev[1].prompt.find("утечка"), std::string::npos);
  EXPECT_TRUE(dev[2].prompt.ends_with("повторно:\n- c2\n"));
  // Comments do not add up between rounds: the third prompt holds c2 and no longer c1a.
  EXPECT_EQ(dev[2].prompt.find("c1a"), std::string::npos);

  // The message that sends work back carries the number of the review that failed, and the count
  // goes up with the next handover to the reviewer.
  EXPECT_EQ(notifier_->Texts(), (std::vector<std::string>{
                                    T(task, "running"),
                                    T(task, "dev → reviewer (итерация 1)"),
                                    T(task, "reviewer → dev на доработку (итерация 1)"),
                                    T(task, "dev → reviewer (итерация 2)"),
                                    T(task, "reviewer → dev на доработку (итерация 2)"),
                                    T(task, "dev → reviewer (итерация 3)"),
                                    T(task, "success"),
                                }));
  // A reviewer trace is marked failed when the verdict does not pass, even though the agent itself
  // ran and answered normally.
  EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:success", "reviewer:failed", "dev:success",
                                                             "reviewer:failed", "dev:success", "reviewer:success"}));
  // The pushed branch holds the commits of all three rounds, so rework is added on top of earlier
  // commits.
  EXPECT_EQ(RemoteLog("api", "feat/t2"), "dev: f3.txt\ndev: f2.txt\ndev: f1.txt\ninitial");
  EXPECT_NE(logs_->Text().find("reviewer: вердикт: passed=no, critical=[утечка], comments=[c1a | c1b]"),
            std::string::npos);
}

// The reviewer answers per numbered criterion: a "pass" with one not met sends the work back
// naming it, and after the success the owner sees every criterion; the answers outlive the run.
TEST_F(TaskRuns, CriteriaVerdictsSteerTheRoundsAndReachTheOwner) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "tc", "- есть эндпоинт /ping\n- есть тест\n- README обновлён");
  for (int i = 1; i <= 2; ++i) runner_->Add("dev", DevCommits(Worktree(), {"api"}, Name("f", i), "v"));
  // The reviewer claims a pass and leaves "comments" empty, so the failure and the text sent to
  // the dev both have to come from criterion 2.
  runner_->Add("reviewer", Answer(R"({"passed": true, "comments": [], "criteria": [
      {"n": 1, "met": true, "note": ""}, {"n": 2, "met": false, "note": "тест не проверяет ответ"},
      {"n": 3, "met": true}]})"));
  runner_->Add("reviewer", Answer(R"({"passed": true, "criteria": [
      {"n": 1, "met": true}, {"n": 2, "met": true}, {"n": 3, "met": true}]})"));

  ASSERT_FALSE(RunTask(task, ctx));

  auto reviewer = runner_->CallsOf("reviewer");
  ASSERT_EQ(reviewer.size(), 2u);
  // The prompt replaces the task's dashes with numbers, and these are the numbers the reviewer's
  // "n" refers to.
  EXPECT_NE(reviewer[0].prompt.find("**Критерии готовности (AC):**\n1. есть эндпоинт /ping\n2. есть тест\n"
                                    "3. README обновлён\n"),
            std::string::npos);
  auto dev = runner_->CallsOf("dev");
  ASSERT_EQ(dev.size(), 2u);
  // Just the unmet criterion goes back, as its number, its text and the reviewer's note.
  EXPECT_TRUE(dev[1].prompt.ends_with("повторно:\nНе выполнены критерии готовности:\n"
                                      "- 2. есть тест — тест не проверяет ответ\n"))
      << dev[1].prompt;
  EXPECT_EQ(TraceSummary(task.ID),
            (std::vector<std::string>{"dev:success", "reviewer:failed", "dev:success", "reviewer:success"}));
  EXPECT_NE(logs_->Text().find("reviewer: вердикт: passed=no, unmet=[2: тест не проверяет ответ] "
                               "(passed=true при невыполненных критериях)"),
            std::string::npos);
  // The criteria list arrives as a separate message after "success". The first round had answers
  // as well, but sent no such list.
  EXPECT_EQ(notifier_->Texts(), (std::vector<std::string>{
                                    T(task, "running"),
                                    T(task, "dev → reviewer (итерация 1)"),
                                    T(task, "reviewer → dev на доработку (итерация 1)"),
                                    T(task, "dev → reviewer (итерация 2)"),
                                    T(task, "success"),
                                    T(task, "критерии приёмки\n✅ 1. есть эндпоинт /ping\n✅ 2. есть тест\n"
                                            "✅ 3. README обновлён"),
                                }));
  // The store returns the answers of the second review: criterion 2 is now met, although the first
  // review had it unmet.
  auto kept = opts_.Store->LastReviewCriteria(ctx, task.ID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(model::CriteriaLines(*kept), "✅ 1. есть эндпоинт /ping\n✅ 2. есть тест\n✅ 3. README обновлён");
}

// An older reviewer that answers without criteria passes the work as before, with no extra message.
TEST_F(TaskRuns, VerdictWithoutCriteriaSendsNoCriteriaMessage) {
  CreateRepo("api");
  // The task does have two criteria, so the missing message comes from the reviewer's silence and
  // not from an empty list.
  auto task = ApprovedTask({"api"}, "to", "- a\n- b");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "f.txt", "v"));
  runner_->Add("reviewer", Answer(Verdict(true)));
  ASSERT_FALSE(RunTask(task, ctx));
  EXPECT_EQ(notifier_->Texts(),
            (std::vector<std::string>{T(task, "running"), T(task, "dev → reviewer (итерация 1)"), T(task, "success")}));
  // An empty list is kept, not two entries marked as unanswered.
  EXPECT_TRUE(opts_.Store->LastReviewCriteria(ctx, task.ID)->empty());
}

// The third failed review ends the task without another dev call, and a post-mortem run follows.
// RunTask reports no error, because the run itself went as it should.
TEST_F(TaskRuns, ThreeFailedReviewsEndTheTask) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "t3");
  for (int i = 1; i <= 3; ++i) runner_->Add("dev", DevCommits(Worktree(), {"api"}, Name("f", i), "v"));
  // One queued answer serves all three reviews, as the traces below show.
  runner_->Add("reviewer", Answer(Verdict(false, {"ещё"})));
  runner_->Add("postmortem", Answer("Почему так случилось:\n- ревью"));

  ASSERT_FALSE(RunTask(task, ctx));

  EXPECT_EQ(StoredStatus(task.ID), "failed");
  auto texts = notifier_->Texts();
  // Eight messages: "running", three handovers to the reviewer, two returns to the dev, the
  // failure and the post-mortem. The failure is therefore at index 6.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[6], T(task, "failed — ревью не пройдено за 3 итераций"));
  EXPECT_EQ(texts[7], T(task, "🔍 анализ (после failed)\nПочему так случилось:\n- ревью"));
  // The message with the reason replaces the bare "failed", so the owner does not hear of the
  // failure twice.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), T(task, "failed")), 0);

  auto traces = Traces(task.ID);
  EXPECT_EQ(TraceSummary(task.ID),
            (std::vector<std::string>{"dev:success", "reviewer:failed", "dev:success", "reviewer:failed", "dev:success",
                                      "reviewer:failed", "postmortem:success"}));
  // The note about the limit is added to the last review's output alone. The second review, at
  // index 3, keeps the plain answer.
  EXPECT_EQ(traces[5].Output, Verdict(false, {"ещё"}) + "\nРевью не пройдено за 3 итераций.");
  EXPECT_EQ(traces[3].Output, Verdict(false, {"ещё"}));
  EXPECT_EQ(events_->StatusChanges(task.ID), (std::vector<std::string>{"approved→running", "running→failed"}));
  // A non-zero exit means the remote has no such branch: work that did not pass is not pushed.
  EXPECT_NE(server_->BareGit("api", {"rev-parse", "--verify", "-q", "feat/t3"}).exitCode, 0);
}

// An unusable answer makes the reviewer run a second time within the same round, with no new dev
// step. If the second answer cannot be read either, the task fails.
TEST_F(TaskRuns, UnreadableVerdictIsAskedOnce) {
  struct Case {
    const char* name;
    std::vector<ScriptedRunner::Step> reviewer;
    const char* status;
    std::vector<std::string> traces;
  };
  std::vector<Case> cases = {
      {"second answer passes", {Answer("не могу решить"), Answer(Verdict(true))}, "success",
       {"dev:success", "reviewer:failed", "reviewer:success"}},
      {"aborted, then garbage", {Answer("", opencode::RunEnd::Abandoned), Answer("{\"passed\": \"yes\"}")}, "failed",
       {"dev:success", "reviewer:failed", "reviewer:failed", "postmortem:success"}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repository and tag are numbered per case (r1 with u1, r2 with u2), so the second case does
    // not meet the first one's branch.
    std::string repo = Name("r", ++n);
    CreateRepo(repo);
    // A fresh runner drops the queued steps and recorded calls of the case before. opts_.Runner
    // has to be pointed at it too, or the task would still run on the old one.
    runner_ = std::make_shared<ScriptedRunner>();
    opts_.Runner = runner_;
    auto task = ApprovedTask({repo}, Name("u", n));
    runner_->Add("dev", DevCommits(Worktree(), {repo}, "x.txt", "x"));
    for (auto& s : c.reviewer) runner_->Add("reviewer", s);

    ASSERT_FALSE(RunTask(task, ctx));
    EXPECT_EQ(StoredStatus(task.ID), c.status);
    EXPECT_EQ(TraceSummary(task.ID), c.traces);
    // Two calls in both cases: after the second unreadable answer there is no third attempt.
    EXPECT_EQ(runner_->CallsOf("reviewer").size(), 2u);
    if (std::string(c.status) == "failed") {
      auto traces = Traces(task.ID);
      EXPECT_EQ(traces[1].Output, "");
      // The reason is appended to the second attempt's output, while the aborted first attempt
      // keeps its empty text.
      EXPECT_EQ(traces[2].Output,
                "{\"passed\": \"yes\"}\nreviewer вернул невалидный/пустой вердикт (даже после повтора).");
      // The last message is the post-mortem's, so the failure stands just before it. Counting from
      // the end also skips the messages of the first case.
      EXPECT_EQ(notifier_->Texts().at(notifier_->Texts().size() - 2), T(task, "failed"));
    }
  }
}

// A dev run that does not end with an answer settles the task at once: no review follows, and the
// way the run ended decides between "timeout" and "failed".
TEST_F(TaskRuns, DevOutcomeWithoutReview) {
  struct Case {
    const char* name;
    opencode::RunEnd rc;
    const char* status;
  } cases[] = {{"aborted run is a time-out", opencode::RunEnd::Abandoned, "timeout"},
                 {"other non-zero code is a failure", static_cast<opencode::RunEnd>(7), "failed"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = Name("d", ++n);
    CreateRepo(repo);
    runner_ = std::make_shared<ScriptedRunner>();
    opts_.Runner = runner_;
    auto task = ApprovedTask({repo}, Name("d", n));
    runner_->Add("dev", Answer("частичный вывод", c.rc, "ses_d"));
    // The transcript is filed under the session the dev step returns, "ses_d", which is how the
    // post-mortem prompt below comes to contain it.
    runner_->SetTranscript("ses_d", std::string("== Ассистент ==\nшаги\n"));
    // The spaces around the answer are deliberate: the owner's message must show the text without
    // them.
    runner_->Add("postmortem", Answer("  анализ  "));

    ASSERT_FALSE(RunTask(task, ctx));
    EXPECT_EQ(StoredStatus(task.ID), c.status);
    EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{std::string("dev:") + c.status, "postmortem:success"}));
    // Output produced before the run broke off is kept in the trace.
    EXPECT_EQ(Traces(task.ID)[0].Output, "частичный вывод");
    EXPECT_TRUE(runner_->CallsOf("reviewer").empty());
    EXPECT_EQ(events_->StatusChanges(task.ID),
              (std::vector<std::string>{"approved→running", std::string("running→") + c.status}));
    auto texts = notifier_->Texts();
    EXPECT_EQ(texts.at(texts.size() - 2), T(task, c.status));
    EXPECT_EQ(texts.back(), T(task, std::string("🔍 анализ (после ") + c.status + ")\nанализ"));
    auto pm = runner_->CallsOf("postmortem");
    ASSERT_EQ(pm.size(), 1u);
    // The post-mortem is told the real final status, so a time-out is not described to it as a
    // failure.
    EXPECT_NE(pm[0].prompt.find(std::string("(") + c.status + ")"), std::string::npos);
    EXPECT_NE(pm[0].prompt.find(std::string("**Итоговый статус задачи:** ") + c.status), std::string::npos);
    EXPECT_NE(pm[0].prompt.find("== Ассистент ==\nшаги\n"), std::string::npos);
  }
}

// Unlike a failed review, these breakdowns come back from RunTask as errors. The task is still
// stored as failed, the owner is still told, and a post-mortem still runs.
TEST_F(TaskRuns, BrokenOffRunsFailTheTask) {
  CreateRepo("api");
  CreateRepo("web");
  struct Case {
    const char* name;
    // Runs after the task is stored and before RunTask, and takes the task by reference, so a
    // changed repository list reaches both the stored record and the copy that is run.
    std::function<void(storage::Task&)> setup;
    const base::Error* sentinel;
    std::string prefix;  // of the error text
    std::vector<std::string> traces;
    // False where the run breaks off while preparing the repositories, before an agent has been
    // started.
    bool devRan;
  };
  std::vector<Case> cases = {
      {"agent server unreachable",
       [&](storage::Task&) { runner_->Add("dev", [](auto&, auto&) -> base::Result<opencode::Result> {
                               return base::Fail(base::Error::New("opencode: сервер недоступен"));
                             }); },
       &ErrLaunch, "W2: launch error: spawn: opencode: сервер недоступен", {"dev:failed", "postmortem:success"}, true},
      {"push rejected by the remote",
       [&](storage::Task& t) {
         // Pushing comes after the review, so this case ends with successful dev and reviewer
         // traces on a failed task.
         server_->RejectPushes("web", true);
         t.Repos = {"web"};
         EXPECT_FALSE(store_->UpdateTask(ctx, t));
         runner_->Add("dev", DevCommits(Worktree(), {"web"}, "w.txt", "w"));
         runner_->Add("reviewer", Answer(Verdict(true)));
       },
       &ErrReviewPush, "R6: review push failed: repo web: git [push origin HEAD:feat/b2]: ",
       {"dev:success", "reviewer:success", "postmortem:success"}, true},
      {"no base address",
       [&](storage::Task& t) {
         opts_.GitBaseURL = "";
         t.Repos = {"fresh"};
         EXPECT_FALSE(store_->UpdateTask(ctx, t));
       },
       &ErrCloneFailed, "E2: clone failed: git.base_url не задан в конфиге", {"postmortem:success"},
       false},
      {"existing directory is not a repository",
       [&](storage::Task& t) {
         // A directory with the repository's name but no git data stops the run. It is not taken
         // as a checkout, and the error carries both the clone failure and its cause.
         fs::create_directories(fs::path(Worktree()) / "plain");
         t.Repos = {"plain"};
         EXPECT_FALSE(store_->UpdateTask(ctx, t));
       },
       &ErrCloneFailed, "E2: clone failed: E4: existing dir is not a git repo: plain существует, но не git-репозиторий",
       {"postmortem:success"}, false},
  };
  int n = 0;
  int64_t firstID = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedRunner>();
    opts_.Runner = runner_;
    // Set anew for each case, because the "no base address" setup clears it.
    opts_.GitBaseURL = server_->BaseURL();
    auto task = ApprovedTask({"api"}, Name("b", ++n));
    // Kept for the check after the loop, which looks at the trace of the first case, where the
    // agent server could not be reached.
    if (n == 1) firstID = task.ID;
    c.setup(task);

    auto err = RunTask(task, ctx);
    EXPECT_TRUE(base::Is(err, *c.sentinel)) << err.Message();
    // Searching from position 0 and expecting 0 means "starts with". The push error goes on with
    // git's own output, so the full text is not compared.
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_EQ(StoredStatus(task.ID), "failed");
    EXPECT_EQ(TraceSummary(task.ID), c.traces);
    EXPECT_EQ(!runner_->CallsOf("dev").empty(), c.devRan);
    auto texts = notifier_->Texts();
    EXPECT_EQ(texts.at(texts.size() - 2), T(task, "failed"));
    EXPECT_EQ(events_->StatusChanges(task.ID), (std::vector<std::string>{"approved→running", "running→failed"}));
    if (!c.devRan) {
      // Nothing ran: the post-mortem is told so.
      EXPECT_NE(runner_->CallsOf("postmortem").at(0).prompt.find(
                    "**Сессии субагентов:**\n(сессии dev/reviewer не найдены — вероятна инфраструктурная ошибка до "
                    "запуска агентов)\n"),
                std::string::npos);
    }
  }
  // The dev trace of a run that could not be carried out holds the error.
  auto first = Traces(firstID);
  // Indexing an empty list would be undefined, so the test stops here if the dev left no trace.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].Output, "opencode: сервер недоступен");
}

// These checks come before the task is claimed, so a refusal leaves it approved and free of
// traces, with no message, event or agent call. The error goes to the caller alone.
TEST_F(TaskRuns, RefusedBeforeClaimWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> repos;
    // Changed on the copy given to RunTask and not stored, which is why the stored status is still
    // "approved" afterwards.
    std::string recordStatus;
    std::string want;  // after "W2: launch error: task <id>"
    // A second error the result must also match: the launch error wraps the specific cause, so
    // callers can test for either.
    const base::Error* also;
  } cases[] = {
      {"record not approved", {"api"}, "running", " status=\"running\"", nullptr},
      {"no repositories", {}, "", ": E1: no repositories", nullptr},
      {"escaping name", {"api", "a/../b"}, "",
       " repo \"a/../b\": E3: repo path escape: \"a/../b\"", &ErrRepoPathEscape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = ApprovedTask(c.repos);
    if (!c.recordStatus.empty()) task.Status = c.recordStatus;
    auto err = RunTask(task, ctx);
    EXPECT_TRUE(base::Is(err, ErrLaunch));
    if (c.also) {
      EXPECT_TRUE(base::Is(err, *c.also));
    }
    // The wanted text follows the ID directly, so it brings its own space or colon. For ID 7
    // without repositories this gives "W2: launch error: task 7: E1: no repositories".
    EXPECT_EQ(err.Message(), base::Format("W2: launch error: task {}{}", task.ID, c.want));
    EXPECT_EQ(StoredStatus(task.ID), "approved");
    EXPECT_TRUE(Traces(task.ID).empty());
  }
  EXPECT_TRUE(notifier_->Texts().empty());
  EXPECT_TRUE(events_->All().empty());
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(TaskRuns, AgentRunsCarryTheLiveBinding) {
  CreateRepo("api");
  opts_.Live = opencode::NewLiveRegistry();
  auto task = ApprovedTask({"api"}, "lv");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "l.txt", "l"));
  runner_->Add("reviewer", Answer(Verdict(true)));
  ASSERT_FALSE(RunTask(task, ctx));
  ASSERT_EQ(runner_->Calls().size(), 2u);
  // hadLive is recorded per call, so this covers both the dev and the reviewer.
  for (const auto& c : runner_->Calls()) EXPECT_TRUE(c.hadLive) << c.agent;

  // The same wrapping called directly: the binding must carry the given task ID and the very
  // registry from the options.
  auto bound = Deps(opts_).runCtx(ctx, 77);
  auto b = opencode::LiveFrom(bound);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->TaskID, 77);
  EXPECT_EQ(b->Registry, opts_.Live);
  opts_.Live = nullptr;
  // Without a registry the context comes back unchanged, not wrapped around an empty binding.
  EXPECT_EQ(Deps(opts_).runCtx(ctx, 77), ctx);
}

// Telling the owner is a side duty: a failed delivery is logged and goes no further, and a run
// without notifier or event bus still reaches its final status.
TEST_F(TaskRuns, OwnerAndBusAreOptional) {
  storage::Task five;
  five.ID = 5;
  five.ChatID = "c";
  // A delivery that fails is logged; a run cut by a stop tells nobody.
  notifier_->fail_ = base::Error::New("канал недоступен");
  Deps(opts_).notify(ctx, five, "Задача #5: running");
  EXPECT_NE(logs_->Text().find("worker: task 5: уведомление: канал недоступен\n"), std::string::npos);
  // With the context already cancelled, notify must not reach the notifier at all, so the "failed"
  // text is missing from the list below.
  auto [cut, cancel] = base::WithCancel(ctx);
  cancel();
  Deps(opts_).notify(cut, five, "Задача #5: failed");
  // The notifier records a text even when it is set to fail, so the first message is here although
  // its delivery was reported as failed.
  EXPECT_EQ(notifier_->Texts(), std::vector<std::string>{"Задача #5: running"});

  // Without a notifier or a bus a whole run still ends as it should.
  notifier_->fail_ = {};
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "nb");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "n.txt", "n"));
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.Notify = nullptr;
  opts_.Events = nullptr;
  // The log already holds the failed delivery from above. Searching from this offset limits the
  // last check to what the whole run wrote.
  size_t before = logs_->Text().size();
  ASSERT_FALSE(RunTask(task));
  EXPECT_EQ(StoredStatus(task.ID), "success");
  // The single text is the one from the direct notify call earlier, so the run itself added none.
  EXPECT_EQ(notifier_->Texts().size(), 1u);
  EXPECT_TRUE(events_->All().empty());
  EXPECT_EQ(logs_->Text().substr(before).find("уведомление"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::worker

namespace corvantis::worker {
namespace {

// A step that first reports what it spent, as the runner does; stopped by the watch it ends like
// an abandoned run.
ScriptedRunner::Step Spending(model::Usage u, ScriptedRunner::Step then) {
  // Captured by copy, because the returned step runs long after the arguments u and then are gone.
  return [=](const base::ContextPtr& ctx, const ScriptedRunner::Call& c) -> base::Result<opencode::Result> {
    // The watch receives the usage and answers whether the run may go on. On false the inner step
    // is skipped, so its commit or verdict does not happen. With no watch in the context the step
    // simply runs.
    if (auto watch = opencode::UsageWatchFrom(ctx); watch && !watch(u)) return opencode::Result{opencode::RunEnd::Abandoned, "", "ses_cut"};
    return then(ctx, c);
  };
}

ScriptedRunner::Step Says(std::string text) {
  return [=](const base::ContextPtr&, const ScriptedRunner::Call&) -> base::Result<opencode::Result> {
    return opencode::Result{opencode::RunEnd::Answered, text, "ses"};
  };
}

// The run's token budget counts the dev's and the reviewer's spending; reaching it fails the task
// with the reason and no post-mortem. A later run of the task starts from zero, although the
// task as a whole has spent more than the budget.
TEST_F(TaskRuns, BudgetStopsTheRunAndANewRunCountsFromZero) {
  CreateRepo("api");
  // The second number is the token limit that the failure message below quotes.
  opts_.Budget = model::Budget{0, 1000};
  auto task = ApprovedTask({"api"});
  // Counts as 600 tokens: 400 + 200 + 0. The 9000 in the fourth place is left out, or the dev step
  // alone would break the limit.
  runner_->Add("dev", Spending({400, 200, 0, 9000, 0, 0}, DevCommits(Worktree(), {"api"}, "a.txt", "a\n")));
  // Adds 300 + 50 + 50 = 400, which brings the run to exactly 1000. Reaching the limit is enough
  // to stop, so this verdict is not delivered.
  runner_->Add("reviewer", Spending({300, 50, 50, 0, 0, 0}, Says(Verdict(true))));

  ASSERT_FALSE(RunTask(task));
  EXPECT_EQ(StoredStatus(task.ID), "failed");
  EXPECT_EQ(notifier_->Texts().back(), T(task, "failed — превышен бюджет задачи (1000 токенов из 1000)"));
  EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:success", "reviewer:failed"}));
  auto traces = Traces(task.ID);
  EXPECT_EQ(traces[1].Output, "Остановлено: превышен бюджет задачи (1000 токенов из 1000)");
  // What the stopped reviewer spent is still recorded in its trace, so it counts in the task's
  // total.
  EXPECT_EQ(traces[1].Usage, (model::Usage{300, 50, 50, 0, 0, 0}));
  EXPECT_EQ(runner_->CallsOf("reviewer").size(), 1u);  // not asked again for a verdict
  EXPECT_TRUE(runner_->CallsOf("postmortem").empty());

  // Taken up again (as "/retry" and a new consent do): 1600 spent before, 600 now.
  for (const char* s : {model::StatusCollecting, model::StatusReady, model::StatusApproved}) {
    task.Status = s;
    // Each status is stored in turn, so the task gets back to approved through the intermediate
    // states and not in one jump.
    ASSERT_FALSE(store_->UpdateTask(base::Background(), task));
  }
  runner_->Reset("dev");
  runner_->Add("dev", Spending({400, 200, 0, 9000, 0, 0}, DevCommits(Worktree(), {"api"}, "b.txt", "b\n")));
  runner_->Reset("reviewer");
  runner_->Add("reviewer", Spending({0, 0, 0, 0, 0, 0}, Says(Verdict(true))));
  // This run spends 600 of 1000 and passes. Had the first run's 1000 been carried over, the dev
  // step would have been stopped.
  ASSERT_FALSE(RunTask(task));
  EXPECT_EQ(StoredStatus(task.ID), "success");
  // The totals span both runs: 400 + 300 + 400 = 1100, 200 + 50 + 200 = 450, and 9000 twice is
  // 18000. The counted part is 1100 + 450 + 50 = 1600, above the limit that applies to a single
  // run.
  EXPECT_EQ(store_->GetTaskUsage(base::Background(), task.ID), (model::Usage{1100, 450, 50, 18000, 0, 0}));
}

}  // namespace
}  // namespace corvantis::worker
