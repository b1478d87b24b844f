// The pull requests of a finished task: opened after the push on the fake Gitea, cross-linked
// for several repositories, a host that fails leaves "success" and says why, and the next try
// updates rather than duplicates.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "base/format.h"
#include "fixtures/fake_forge/fake_forge.h"
#include "worker/pull_requests.h"
#include "worker/review_watch.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;
using fixtures::FakeForge;

TEST(PullRequestBody, HoldsGoalReasonCriteriaRoundsAndTheOtherRequests) {
  storage::Task t;
  t.ID = 12;
  t.Goal = "Добавить эндпоинт здоровья";
  t.Why = "Мониторинг";
  // Mixes the three list markers "- ", "2. " and "* " with a blank line; the body must turn them
  // into one uniform list and skip the blank.
  t.AC = "- отвечает 200\n\n2. тело «ok»\n* есть тест";
  // An empty URL stands for a request that could not be opened: "docs" stays in the list and is
  // shown as "не создан" instead of as a broken link.
  EXPECT_EQ(RenderPullRequestBody(t, 2, {{"web", "https://h/team/web/pulls/4"}, {"docs", ""}}),
            "## Цель\n\nДобавить эндпоинт здоровья\n\n"
            "## Зачем\n\nМониторинг\n\n"
            "## Критерии приёмки\n\n- отвечает 200\n- тело «ok»\n- есть тест\n\n"
            "## Ревью\n\nРаундов ревью: 2; последнее ревью пройдено.\n\n"
            "## Pull request в других репозиториях задачи\n\n- web: https://h/team/web/pulls/4\n- docs: не создан\n\n"
            "---\nОткрыт Corvantis для задачи #12.\n");
  // With the last review's verdicts each criterion says whether it was met.
  EXPECT_EQ(RenderPullRequestBody(t, 1, {}, {{1, "отвечает 200", true, true, ""}, {2, "тело «ok»", false, true, "пусто"}}),
            "## Цель\n\nДобавить эндпоинт здоровья\n\n"
            "## Зачем\n\nМониторинг\n\n"
            "## Критерии приёмки\n\n✅ 1. отвечает 200\n❌ 2. тело «ok» — пусто\n\n"
            "## Ревью\n\nРаундов ревью: 1; последнее ревью пройдено.\n\n"
            "---\nОткрыт Corvantis для задачи #12.\n");
  // Sections without content disappear with their headings, and a round count of 0 removes the
  // review section as well, leaving the goal and the footer.
  t.Why.clear();
  t.AC.clear();
  EXPECT_EQ(RenderPullRequestBody(t, 0, {}),
            "## Цель\n\nДобавить эндпоинт здоровья\n\n---\nОткрыт Corvantis для задачи #12.\n");
}

class PullRequestRuns : public WorkerEnv {
 protected:
  void SetUp() override {
    // The base set-up and the start of the forge come before the options, which take the addresses
    // of both servers.
    WorkerEnv::SetUp();
    ASSERT_TRUE(forge_.Start());
    opts_.Forge = forge::Options{forge::Kind::Gitea, server_->BaseURL(), forge_.APIURL(), kToken,
                                 std::chrono::seconds(5)};
  }

  std::string T(const storage::Task& t, const std::string& rest) { return base::Format("Задача #{}: ", t.ID) + rest; }
  // One passing run of the task: the dev agent commits in every repository.
  void RunPassing(const storage::Task& task) {
    // Scripts left from an earlier run are cleared first, so each call starts with one commit step
    // and one passing verdict. The ASSERT at the end leaves only this helper, so callers wrap it
    // in ASSERT_NO_FATAL_FAILURE to stop as well.
    runner_->Reset("dev");
    runner_->Reset("reviewer");
    runner_->Add("dev", DevCommits(Worktree(), task.Repos, "feature.txt", "feature\n"));
    runner_->Add("reviewer", Answer(Verdict(true)));
    auto err = RunTask(task);
    ASSERT_FALSE(err) << err.Message();
  }
  std::vector<storage::PullRequestRecord> Stored(int64_t id) {
    // A read error gives an empty list here, so it shows up in the caller's check of the records.
    return store_->GetPullRequests(base::Background(), id).value_or(std::vector<storage::PullRequestRecord>{});
  }

  // The fake forge expects the same token that SetUp puts into the options.
  FakeForge forge_{FakeForge::Kind::Gitea, kToken};
  base::ContextPtr ctx = base::Background();
};

TEST_F(PullRequestRuns, SuccessOpensOneRequestAndTellsTheOwnerAfterTheClosingMessage) {
  CreateRepo("team/api");
  auto task = ApprovedTask({"team/api"}, "pr1", "отвечает 200");
  ASSERT_NO_FATAL_FAILURE(RunPassing(task));

  auto pulls = forge_.Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].repo, "team/api");
  EXPECT_EQ(pulls[0].head, "feat/pr1");
  EXPECT_EQ(pulls[0].base, "main");
  EXPECT_EQ(pulls[0].title, "Задача");
  // The expected body comes from the renderer itself: one review round and no other repositories.
  // Its wording is fixed by the PullRequestBody test, so here only the arguments matter.
  EXPECT_EQ(pulls[0].body, RenderPullRequestBody(task, 1, {}));
  // The whole list is compared to hold the order: the request is announced after "success", never
  // before it.
  EXPECT_EQ(notifier_->Texts(), (std::vector<std::string>{T(task, "running"), T(task, "dev → reviewer (итерация 1)"),
                                                          T(task, "success"), T(task, "pull request: " + pulls[0].url)}));
  EXPECT_EQ(Stored(task.ID), (std::vector<storage::PullRequestRecord>{{"team/api", pulls[0].url, "", 1, pulls[0].number}}));
  EXPECT_NE(logs_->Text().find(base::Format("worker: task {}: pull request team/api: {} (открыт)", task.ID, pulls[0].url)),
            std::string::npos);
  // The token is part of the forge options and must not reach the log.
  EXPECT_EQ(logs_->Text().find(kToken), std::string::npos);
}

TEST_F(PullRequestRuns, TheRequestListsTheChecksThePushedWorkPassed) {
  CreateRepo("team/api");
  // Both commands succeed at once without touching the repository, which gives the stable "<1 с"
  // in the body.
  opts_.RepoChecks["team/api"] = {{"tests", "true", {}}, {"lint", "exit 0", {}}};
  auto task = ApprovedTask({"team/api"}, "pr0", "");
  ASSERT_NO_FATAL_FAILURE(RunPassing(task));

  auto pulls = forge_.Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  // Matching through the next heading also fixes the place of the checks, directly before the
  // review section.
  EXPECT_NE(pulls[0].body.find("## Проверки\n\n✅ tests (<1 с)\n✅ lint (<1 с)\n\n## Ревью"), std::string::npos)
      << pulls[0].body;
}

TEST_F(PullRequestRuns, TwoRepositoriesGetTwoRequestsLinkingEachOther) {
  CreateRepo("team/api");
  CreateRepo("team/web");
  auto task = ApprovedTask({"team/api", "team/web"}, "pr2");
  ASSERT_NO_FATAL_FAILURE(RunPassing(task));

  auto pulls = forge_.Pulls();
  ASSERT_EQ(pulls.size(), 2u);
  // Each body holds the other request's URL. The first request is opened before the second has a
  // URL, so its body can only be right if it is updated afterwards.
  EXPECT_EQ(pulls[0].body, RenderPullRequestBody(task, 1, {{"team/web", pulls[1].url}}));
  EXPECT_EQ(pulls[1].body, RenderPullRequestBody(task, 1, {{"team/api", pulls[0].url}}));
  // Both links arrive in one message, one line per repository, in the order of the task's
  // repositories.
  EXPECT_EQ(notifier_->Texts().back(),
            T(task, "pull request: " + pulls[0].url) + "\n" + T(task, "pull request: " + pulls[1].url));
}

TEST_F(PullRequestRuns, AFailingHostKeepsSuccessAndTheNextTryOpensExactlyOne) {
  // Each case gives a way to break the host, a way to mend it and the start of the reason
  // reported. Only the start is compared, because for the unreachable host more text follows.
  struct Case {
    const char* name;
    std::function<void(FakeForge&)> fail;
    std::function<void(FakeForge&)> heal;
    std::string reason;
  };
  const Case cases[] = {
      {"401", [](FakeForge& f) { f.FailWith(401); }, [](FakeForge& f) { f.FailWith(0); },
       "gitea: access denied (HTTP 401): token is required — проверьте git.token и его права"},
      {"422", [](FakeForge& f) { f.FailWith(422); }, [](FakeForge& f) { f.FailWith(0); },
       "gitea: request rejected (HTTP 422): Validation Failed"},
      {"down", [](FakeForge& f) { f.SetDown(true); }, [](FakeForge& f) { f.SetDown(false); }, "gitea: host unreachable: "},
  };
  // The forge and the git server live through all cases, so the counter gives each case its own
  // repository and branch tag.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = Name("team/r", ++n);
    CreateRepo(repo);
    auto task = ApprovedTask({repo}, Name("f", n));
    // The host is broken before the run and mended only after it, so the attempt made by the run
    // itself has to fail.
    c.fail(forge_);
    ASSERT_NO_FATAL_FAILURE(RunPassing(task));
    c.heal(forge_);
    EXPECT_EQ(StoredStatus(task.ID), "success");
    // The dev commit is on the remote branch, so the push went through and only the opening of the
    // request failed.
    EXPECT_EQ(server_->BareGit(repo, {"log", "--format=%s", "feat/" + task.TaskTag}).output, "dev: feature.txt\ninitial");
    const std::string last = notifier_->Texts().back();
    EXPECT_TRUE(last.starts_with(T(task, "pull request не создан: " + c.reason))) << last;
    auto stored = Stored(task.ID);
    ASSERT_EQ(stored.size(), 1u);
    // The failure is stored as a record with an empty URL and the reason, not as a missing record.
    EXPECT_EQ(stored[0].URL, "");
    EXPECT_TRUE(stored[0].Error.starts_with(c.reason)) << stored[0].Error;

    // A retry: the same request every time, never a second one.
    PullRequests prs(opts_.Store, opts_.Forge);
    // The first pass opens the request that failed during the run; the second finds it there and
    // must not add another.
    for (int i = 0; i < 2; ++i) {
      auto got = StoredStatus(task.ID);
      auto msg = prs.Open(ctx, *store_->GetTask(ctx, task.ID), -1);
      ASSERT_EQ(got, "success");
      const auto pulls = forge_.Pulls();
      // The forge still holds the requests of earlier cases, so only those of this repository are
      // counted.
      auto mine = std::count_if(pulls.begin(), pulls.end(), [&](const auto& p) { return p.repo == repo; });
      EXPECT_EQ(mine, 1);
      EXPECT_TRUE(msg.starts_with(T(task, "pull request: http://127.0.0.1:"))) << msg;
    }
    // Both retries passed -1 for the rounds, yet the record still says 1: a negative value keeps
    // the count stored by the run.
    EXPECT_EQ(Stored(task.ID)[0].Rounds, 1);
  }
}

// The watcher on its own: comments that arrive while the task is not finished wait for it to
// be, the follow-up count stops at its limit (the owner is told, once per new batch), and a
// merged request is read no more.
TEST_F(PullRequestRuns, WatcherWaitsForTheRunAndStopsAtTheLimit) {
  CreateRepo("team/api");
  auto task = ApprovedTask({"team/api"}, "w1");
  ASSERT_NO_FATAL_FAILURE(RunPassing(task));
  const int64_t n = forge_.Pulls().at(0).number;
  opts_.ForgePoll = std::chrono::seconds(1);
  // With a limit of one, the first batch of comments starts a follow-up and the second already
  // meets the limit.
  opts_.ForgeFollowups = 1;
  int wakes = 0;
  // The callback only counts, so no worker takes the task up and its status stays where the
  // watcher put it.
  ReviewWatch watch(opts_, [&] { ++wakes; });
  // Puts the task into a status without the transition check.
  auto force = [&](const std::string& st) {
    ASSERT_EQ(Sql("UPDATE tasks SET status = '" + st + "' WHERE id = " + std::to_string(task.ID)), "");
  };
  ASSERT_TRUE(watch.Enabled());

  // Under way (as during a follow-up run): not read at all.
  ASSERT_FALSE(store_->SetPullRequestWatch(ctx, task.ID, "team/api", {}));
  force("running");
  forge_.AddComment(n, "carol", "Поправь README");
  // Messages sent by the run itself are left out of the later checks by starting from this count.
  const size_t told = notifier_->Texts().size();
  watch.Poll(ctx);
  EXPECT_EQ(wakes, 0);
  // The comment was added while the task was running and is not added again, so the wake below
  // shows that the skipped poll did not lose it.
  force("success");
  watch.Poll(ctx);
  EXPECT_EQ(wakes, 1);
  // The watcher hands the work over by setting the task back to "approved" and calling the wake
  // function; the comments travel in the stored Pending text.
  EXPECT_EQ(StoredStatus(task.ID), "approved");
  EXPECT_EQ(store_->GetFollowUp(ctx, task.ID)->Pending,
            "\n\nЗамечания к pull request:\n- carol (team/api): Поправь README\n"
            "Учти каждое замечание в ветке feat/w1 (в ней уже есть прежние коммиты задачи — продолжай с них) и "
            "закоммить изменения.\n");
  const auto texts = notifier_->Texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin() + told, texts.end()),
            std::vector<std::string>{T(task, "замечания из pull request → dev")});

  // The limit is reached: new comments are told to the owner once and start nothing.
  ASSERT_FALSE(store_->EndFollowUp(ctx, task.ID));
  force("success");
  forge_.AddComment(n, "carol", "И ещё");
  // Two polls see the same comment, but the second must stay silent: the total is told + 2, one
  // message for the follow-up and one for the limit.
  watch.Poll(ctx);
  watch.Poll(ctx);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(StoredStatus(task.ID), "success");
  EXPECT_EQ(notifier_->Texts().back(),
            T(task, "в pull request новые замечания, но доработок уже 1 из 1 (git.forge_followups) — разберите их сами"));
  EXPECT_EQ(notifier_->Texts().size(), told + 2);

  forge_.Merge(n);
  // This poll still has to ask the forge, since that is how the merge becomes known and gets
  // stored.
  watch.Poll(ctx);
  EXPECT_EQ(Stored(task.ID).at(0).Watch.State, "merged");
  // Taken after the merge is recorded, so an unchanged count shows that the next poll sends no
  // request at all.
  const size_t requests = forge_.Requests().size();
  watch.Poll(ctx);
  EXPECT_EQ(forge_.Requests().size(), requests);
}

}  // namespace
}  // namespace corvantis::worker
