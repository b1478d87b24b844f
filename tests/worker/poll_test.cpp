// The poll loop and run slots, with real task runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "base/defer.h"
#include "base/format.h"
#include "testutil/gate.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

using testutil::Gate;

class Poll : public WorkerEnv {
 protected:
  base::ContextPtr ctx = base::Background();

  void SetUpdatedAt(int64_t id, int64_t secs) {
    std::string sql = base::Format("UPDATE tasks SET updated_at = {} WHERE id = {}", secs, id);
    ASSERT_EQ(Sql(sql), "");
  }
  bool Ended(int64_t id) {
    auto s = StoredStatus(id);
    return s == "success" || s == "failed" || s == "timeout";
  }
};

TEST_F(Poll, SlotsStartTheNewestTaskFirstAndAreReused) {
  std::vector<storage::Task> tasks;
  for (const char* name : {"ra", "rb", "rc"}) {
    CreateRepo(name);
    tasks.push_back(ApprovedTask({name}, name));
  }
  for (size_t i = 0; i < tasks.size(); ++i) SetUpdatedAt(tasks[i].ID, 1000 * static_cast<int64_t>(i + 1));
  Gate gate;
  std::atomic<int> devRuns{0}, running{0}, most{0};
  runner_->Add("dev", [&](const base::ContextPtr&, const std::string&) -> base::Result<opencode::Result> {
    int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (devRuns++ == 0) gate.Wait();
    --running;
    return opencode::Result{opencode::RunEnd::Answered, "готово", ""};
  });
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.MaxJobs = 1;
  opts_.Interval = std::chrono::milliseconds(10);
  W().Start(ctx);

  // The first poll starts only the most recently changed task.
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("dev").size() == 1; }));
  EXPECT_NE(runner_->CallsOf("dev")[0].prompt.find("feat/rc"), std::string::npos);
  // The polls that follow while the slot is busy start nothing.
  EXPECT_FALSE(WaitFor([&] { return events_->StatusChanges(tasks[0].ID).size() + events_->StatusChanges(tasks[1].ID).size() > 0; },
                       std::chrono::milliseconds(200)));

  gate.Open();
  // The freed slot takes the next newest task, then the last one.
  ASSERT_TRUE(WaitFor([&] { return Ended(tasks[0].ID) && Ended(tasks[1].ID) && Ended(tasks[2].ID); })) << logs_->Text();
  worker_.reset();  // joins the runs before the gate goes away
  auto dev = runner_->CallsOf("dev");
  ASSERT_EQ(dev.size(), 3u);
  for (size_t i = 0; i < dev.size(); ++i) {
    EXPECT_NE(dev[i].prompt.find(std::string("feat/r").append(1, "cba"[i])), std::string::npos) << i;
    EXPECT_EQ(StoredStatus(tasks[i].ID), "success");
  }
  EXPECT_EQ(most.load(), 1);
}

TEST_F(Poll, TasksSharingARepositoryRunOneAfterTheOther) {
  CreateRepo("api");
  auto a = ApprovedTask({"api"}, "sa");
  auto b = ApprovedTask({"api", "api"}, "sb");
  std::mutex mu;
  std::vector<std::string> order;
  Gate gate;
  std::atomic<int> devRuns{0};
  runner_->Add("dev", [&](const base::ContextPtr&, const std::string& prompt) -> base::Result<opencode::Result> {
    std::string tag = prompt.find("feat/sa") != std::string::npos ? "sa" : "sb";
    {
      std::lock_guard lk(mu);
      order.push_back("start " + tag);
    }
    if (devRuns++ == 0) gate.Wait();
    if (auto e = CommitFiles(fs::path(Worktree()) / "api", {{tag + ".txt", tag}}, "dev " + tag); !e.empty()) {
      return base::Fail(base::Error::New(e));
    }
    std::lock_guard lk(mu);
    order.push_back("end " + tag);
    return opencode::Result{opencode::RunEnd::Answered, "готово", ""};
  });
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.Interval = std::chrono::hours(1);
  W().Start(ctx);

  // One run works; the other is claimed but waits for the repository.
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("ждёт репозиторий api (занят задачей #") == 1 && devRuns.load() == 1; }));
  EXPECT_EQ(StoredStatus(a.ID), "running");
  EXPECT_EQ(StoredStatus(b.ID), "running");
  ASSERT_EQ(devRuns.load(), 1);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(a.ID) && Ended(b.ID); }));
  worker_.reset();

  EXPECT_EQ(StoredStatus(a.ID), "success");
  EXPECT_EQ(StoredStatus(b.ID), "success");
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].substr(6), order[1].substr(4));
  EXPECT_EQ(order[2].substr(6), order[3].substr(4));
  EXPECT_NE(order[0], order[2]);
  // Each branch carries only its own task's commit.
  EXPECT_EQ(server_->BareGit("api", {"log", "--format=%s", "feat/sa"}).output, "dev sa\ninitial");
  EXPECT_EQ(server_->BareGit("api", {"log", "--format=%s", "feat/sb"}).output, "dev sb\ninitial");
}

TEST_F(Poll, ShutdownEndsRunsAndRepositoryWaits) {
  CreateRepo("api");
  auto a = ApprovedTask({"api"}, "xa");
  auto b = ApprovedTask({"api"}, "xb");
  std::atomic<bool> devEnded{false};
  runner_->Add("dev", [&](const base::ContextPtr& c, const std::string&) -> base::Result<opencode::Result> {
    c->Wait();  // an agent that only stops when the run is cancelled
    devEnded = true;
    return opencode::Result{opencode::RunEnd::Abandoned, "", ""};
  });
  auto [wctx, cancel] = base::WithCancel(ctx);
  opts_.Interval = std::chrono::hours(1);
  W().Start(wctx);
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("dev").size() == 1 && logs_->Count("ждёт репозиторий api") == 1; }));
  // The end of the context the worker was started with is enough: the agent run and the wait for
  // the repository both end, and so does the loop.
  cancel();
  ASSERT_TRUE(WaitFor([&] {
    return devEnded.load() && logs_->Count("E2: clone failed: ожидание репозитория api: context canceled") == 1 &&
           logs_->Count("worker: stopped\n") == 1;
  })) << logs_->Text();
  EXPECT_EQ(runner_->CallsOf("dev").size(), 1u);
  (void)a;
  (void)b;
}

// A task that cannot run is claimed once and failed, so that no worker claims it again.
TEST_F(Poll, BadRepositoryNameFailsTheTaskOnce) {
  auto task = ApprovedTask({"../x"});
  opts_.Interval = std::chrono::milliseconds(20);
  W().Start(ctx);
  std::string line = base::Format("worker: task {}: W2: launch error: task {} repo \"../x\": E3: repo path escape: \"../x\"\n",
                                  task.ID, task.ID);
  ASSERT_TRUE(WaitFor([&] { return logs_->Count(line) == 1 && StoredStatus(task.ID) == "failed"; })) << logs_->Text();
  EXPECT_FALSE(WaitFor([&] { return logs_->Count(line) > 1; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(events_->StatusChanges(task.ID), (std::vector<std::string>{"approved→running", "running→failed"}));
  auto texts = notifier_->Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], base::Format("Задача #{}: running", task.ID));
  EXPECT_EQ(texts[1], base::Format("Задача #{}: failed", task.ID));
  EXPECT_TRUE(runner_->CallsOf("dev").empty());
}

TEST_F(Poll, LoopPollsAtOnceAndStops) {
  CreateRepo("api");
  auto first = ApprovedTask({"api"}, "p1");
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.Interval = std::chrono::hours(1);
  W().Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(first.ID) == "success"; })) << logs_->Text();
  // Its freed slot wakes it once more; only the stopped worker below may see the next task.
  worker_.reset();

  // After Stop no poll runs: a task approved then stays as it is.
  opts_.Interval = std::chrono::milliseconds(10);
  auto w = MakeWorker();
  w->Start(ctx);
  w->Stop();
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("worker: stopped\n") == 1; }));
  auto later = ApprovedTask({"api"}, "p2");
  EXPECT_FALSE(WaitFor([&] { return StoredStatus(later.ID) != "approved"; }, std::chrono::milliseconds(200)));
  w.reset();
}

// A wake-up polls at once: a task approved long before the next tick starts now. The first
// task holds its slot meanwhile, so no freed slot wakes the worker instead.
TEST_F(Poll, WakePollsAtOnce) {
  CreateRepo("api");
  CreateRepo("web");
  Gate gate;
  runner_->Add("dev", [&](const base::ContextPtr&, const std::string&) -> base::Result<opencode::Result> {
    gate.Wait();
    return opencode::Result{opencode::RunEnd::Answered, "ok", ""};
  });
  runner_->Add("dev", Answer("ok"));
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.Interval = std::chrono::hours(1);
  // The first poll, at the start, takes the first task; the next tick is an hour away.
  auto first = ApprovedTask({"api"}, "w0");
  W().Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("dev").size() == 1; })) << logs_->Text();
  auto task = ApprovedTask({"web"}, "w1");
  EXPECT_FALSE(WaitFor([&] { return StoredStatus(task.ID) != "approved"; }, std::chrono::milliseconds(200)));
  W().Wake();
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(task.ID) == "success"; })) << logs_->Text();
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(first.ID) == "success"; })) << logs_->Text();
}

TEST_F(Poll, FailingPollsAreToldOnceAndTheLoopGoesOn) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "f1");
  runner_->Add("reviewer", Answer(Verdict(true)));
  // The queue's table gone from under the store: every poll's claim fails.
  ASSERT_EQ(Sql("ALTER TABLE tasks RENAME TO tasks_away"), "");
  bool away = true;
  base::Defer restore([&] {
    worker_.reset();
    if (away) (void)Sql("ALTER TABLE tasks_away RENAME TO tasks");
  });
  opts_.Interval = std::chrono::milliseconds(10);
  W().Start(ctx);
  // The loop keeps polling and says so once, then once more when the store answers again.
  const std::string failed = "worker: опрос очереди: W1: poll error: S4: database error";
  ASSERT_TRUE(WaitFor([&] { return logs_->Count(failed) == 1; })) << logs_->Text();
  EXPECT_FALSE(WaitFor([&] { return logs_->Count(failed) > 1; }, std::chrono::milliseconds(200))) << logs_->Text();
  EXPECT_TRUE(runner_->Calls().empty());
  ASSERT_EQ(Sql("ALTER TABLE tasks_away RENAME TO tasks"), "");
  away = false;
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(task.ID) == "success"; })) << logs_->Text();
  EXPECT_EQ(logs_->Count(failed), 1u) << logs_->Text();
  EXPECT_EQ(logs_->Count("no such table: tasks"), 1u) << logs_->Text();
  EXPECT_EQ(logs_->Count("worker: опрос очереди: снова работает"), 1u) << logs_->Text();
}

TEST(WorkerOptions, ZeroMeansTheDefault) {
  using std::chrono::seconds;
  struct Case {
    int maxJobs;
    std::chrono::nanoseconds interval;
    std::string agent;
    int64_t reviewBytes;
    int wantJobs;
    std::chrono::nanoseconds wantInterval;
    std::string wantAgent;
    int64_t wantReviewBytes;
  } cases[] = {
      {0, seconds(0), "", 0, 2, seconds(5), "dev", 256 * 1024},
      {-1, std::chrono::nanoseconds(-1), "", -1, 2, seconds(5), "dev", 256 * 1024},
      {3, std::chrono::milliseconds(20), "coder", 1000, 3, std::chrono::milliseconds(20), "coder", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantAgent + " " + std::to_string(c.maxJobs));
    Options o;
    o.MaxJobs = c.maxJobs;
    o.Interval = c.interval;
    o.Agent = c.agent;
    o.ReviewMaxDiffBytes = c.reviewBytes;
    Options w = withDefaults(o);
    EXPECT_EQ(w.MaxJobs, c.wantJobs);
    EXPECT_EQ(w.Interval, c.wantInterval);
    EXPECT_EQ(w.Agent, c.wantAgent);
    EXPECT_EQ(w.ReviewMaxDiffBytes, c.wantReviewBytes);
  }
}

}  // namespace
}  // namespace corvantis::worker
