// Tasks whose run an earlier process did not finish: taken up again at start (or ended after
// too many unseen cuts in a row), the stop of the program recorded so that it does not count,
// and a resumed run building on the task branch already pushed, never replacing it.
#include <gtest/gtest.h>

#include "base/format.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using storage::RunCuts;

class Resume : public WorkerEnv {
 protected:
  std::string T(const storage::Task& t, const std::string& rest) { return base::Format("Задача #{}: ", t.ID) + rest; }

  // A task left "running" by an earlier process, with an open dev trace and the given record.
  storage::Task CutTask(const RunCuts& cuts, const std::string& tag = "t1") {
    auto task = ApprovedTask({"api"}, tag);
    task.Status = model::StatusRunning;
    EXPECT_FALSE(store_->UpdateTask(base::Background(), task));
    storage::Trace dev{.TaskID = task.ID, .Agent = "dev", .Prompt = "p"};
    EXPECT_TRUE(store_->AppendTrace(base::Background(), dev).has_value());
    if (cuts != RunCuts{}) {
      // Only the recovery writes a full record; go through it and back to "running".
      EXPECT_TRUE(store_->RecoverCutRun(base::Background(), task.ID, "approved", cuts, "прервано перезапуском",
                                       storage::Now()));
      task.Status = model::StatusRunning;
      EXPECT_FALSE(store_->UpdateTask(base::Background(), task));
      EXPECT_TRUE(store_->AppendTrace(base::Background(), dev).has_value());
    }
    return task;
  }

  RunCuts Cuts(int64_t id) { return store_->GetRunCuts(base::Background(), id).value_or(RunCuts{.CutsInRow = -1}); }
};

TEST_F(Resume, RecoveryRules) {
  struct Case {
    std::string name;
    RunCuts before;
    std::string status;
    std::string told;
    RunCuts after;
  };
  const std::string again = "прервана остановкой программы, запускаю заново.";
  const Case cases[] = {
      {"first unseen cut", {}, "approved", again, {.CutsInRow = 1, .Resumes = 1, .Resumed = true}},
      {"second unseen cut in a row", {.CutsInRow = 1, .Resumes = 1, .Resumed = true}, "approved", again,
       {.CutsInRow = 2, .Resumes = 2, .Resumed = true}},
      {"a clean stop does not count", {.CleanStop = true, .CutsInRow = 2, .Resumes = 2, .Resumed = true}, "approved",
       again, {.CutsInRow = 2, .Resumes = 3, .Resumed = true}},
      {"third unseen cut in a row", {.CutsInRow = 2, .Resumes = 2, .Resumed = true}, "failed",
       "failed — прервана 3 раз подряд, больше не перезапускаю.", {.Resumes = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto task = CutTask(c.before);
    auto other = ApprovedTask({"api"}, "t2");  // not cut: left alone

    ASSERT_FALSE(W().ResumeInterrupted(base::Background()));

    EXPECT_EQ(StoredStatus(task.ID), c.status);
    EXPECT_EQ(StoredStatus(other.ID), "approved");
    EXPECT_EQ(notifier_->Texts(), std::vector<std::string>{T(task, c.told)});
    EXPECT_EQ(notifier_->Chats(), std::vector<std::string>{"chat-42"});
    EXPECT_EQ(events_->StatusChanges(task.ID), std::vector<std::string>{"running→" + c.status});
    EXPECT_EQ(Cuts(task.ID), c.after);
    // Every trace of the cut run is closed; history and earlier traces stay.
    for (const auto& t : Traces(task.ID)) {
      EXPECT_EQ(t.Status, "failed");
      EXPECT_TRUE(t.FinishedAt.Valid);
      EXPECT_TRUE(t.Output.ends_with("прервано перезапуском")) << t.Output;
    }
    // No post-mortem, whatever the outcome.
    EXPECT_TRUE(runner_->Calls().empty());
  }
}

// The stop of the program is recorded by the run it cuts; the next start takes the task up
// without counting that cut, and a run that then ends on its own starts the count afresh.
TEST_F(Resume, CleanStopIsFreeAndARunEndingOnItsOwnResetsTheCount) {
  CreateRepo("api");
  auto fresh = ApprovedTask({"api"}, "t3");
  runner_->Add("dev", [](const base::ContextPtr& ctx, const ScriptedRunner::Call&) -> base::Result<opencode::Result> {
    ctx->Wait();
    return opencode::Result{opencode::RunEnd::Abandoned, "", ""};
  });
  opts_.Interval = 50ms;
  W().Start(base::Background());
  ASSERT_TRUE(WaitFor([&] { return !runner_->CallsOf("dev").empty(); })) << logs_->Text();
  W().Shutdown(10s);
  ASSERT_EQ(StoredStatus(fresh.ID), "running");
  EXPECT_EQ(Cuts(fresh.ID), RunCuts{.CleanStop = true});

  // The next start: resumed without counting; its run passes and the count is gone.
  worker_ = MakeWorker();  // the next start of the program
  runner_->Reset("dev");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "f.txt", "f\n"));
  runner_->Add("reviewer", Answer(Verdict(true)));
  ASSERT_FALSE(W().ResumeInterrupted(base::Background()));
  EXPECT_EQ(Cuts(fresh.ID), (RunCuts{.Resumes = 1, .Resumed = true}));
  W().Start(base::Background());
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(fresh.ID) == "success"; })) << logs_->Text();
  W().Shutdown(10s);
  EXPECT_EQ(Cuts(fresh.ID), RunCuts{.Resumes = 1});
  EXPECT_EQ(notifier_->Texts().back(), T(fresh, "success"));
}

// A resumed run whose branch is already at the remote builds on it; a plain run never pushes
// over a remote branch it did not start from (no force).
TEST_F(Resume, PushedBranchIsBuiltOnNeverReplaced) {
  struct Case {
    std::string name;
    bool resumed;
  };
  for (const Case& c : {Case{"resumed run", true}, Case{"plain run", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CreateRepo("api");
    ASSERT_EQ(server_->BareGit("api", {"branch", "feat/t1", "main"}).exitCode, 0);
    ASSERT_EQ(server_->CommitTo("api", "feat/t1", {{"pushed.txt", "before the cut\n"}}, "cut run: pushed"), "");
    const std::string pushedTip = server_->BareGit("api", {"rev-parse", "feat/t1"}).output;

    opts_.Interval = 50ms;
    storage::Task task;
    if (c.resumed) {
      task = CutTask({});
      ASSERT_FALSE(W().ResumeInterrupted(base::Background()));
    } else {
      task = ApprovedTask({"api"}, "t1");
    }
    runner_->Add("dev", DevCommits(Worktree(), {"api"}, "more.txt", "after\n"));
    runner_->Add("reviewer", Answer(Verdict(true)));
    W().Start(base::Background());
    ASSERT_TRUE(WaitFor([&] {
      auto s = StoredStatus(task.ID);
      return s == "success" || s == "failed";
    })) << logs_->Text();
    W().Shutdown(10s);

    if (c.resumed) {
      EXPECT_EQ(StoredStatus(task.ID), "success") << logs_->Text();
      EXPECT_EQ(server_->BareGit("api", {"log", "--format=%s", "feat/t1"}).output,
                "dev: more.txt\ncut run: pushed\ninitial");
      EXPECT_EQ(server_->BareGit("api", {"show", "feat/t1:pushed.txt"}).output, "before the cut");
      // The review saw the whole branch, the pushed work included.
      auto reviews = runner_->CallsOf("reviewer");
      ASSERT_FALSE(reviews.empty());
      EXPECT_NE(reviews[0].prompt.find("pushed.txt"), std::string::npos);
      EXPECT_NE(reviews[0].prompt.find("more.txt"), std::string::npos);
    } else {
      // Cut afresh from main as ever; the push is refused instead of replacing the branch.
      EXPECT_EQ(StoredStatus(task.ID), "failed");
      EXPECT_EQ(server_->BareGit("api", {"rev-parse", "feat/t1"}).output, pushedTip);
      EXPECT_NE(logs_->Text().find("R6: review push failed"), std::string::npos) << logs_->Text();
    }
  }
}

}  // namespace
}  // namespace corvantis::worker
