// The poll loop and run slots, with real task runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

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
    ASSERT_EQ(sqlite3_exec(store_->DB(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  bool Ended(int64_t id) {
    auto s = StoredStatus(id);
    return s == "success" || s == "failed" || s == "timeout";
  }
};

TEST_F(Poll, SlotsStartTheNewestTaskAndAreReused) {
  std::vector<storage::Task> tasks;
  for (const char* name : {"ra", "rb", "rc"}) {
    CreateRepo(name);
    tasks.push_back(ApprovedTask({name}, name));
  }
  for (size_t i = 0; i < tasks.size(); ++i) SetUpdatedAt(tasks[i].ID, 1000 * static_cast<int64_t>(i + 1));
  Gate gate;
  runner_->Add("dev", [&](const base::ContextPtr&, const std::string&) -> base::Result<opencode::Result> {
    gate.Wait();
    return opencode::Result{0, "готово", ""};
  });
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.MaxJobs = 1;
  opts_.Interval = std::chrono::hours(1);
  W().Start(ctx);

  // The first poll runs at once and starts only the most recently changed task.
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("dev").size() == 1; }));
  EXPECT_NE(runner_->CallsOf("dev")[0].prompt.find("feat/rc"), std::string::npos);
  // With the slot busy a poll starts nothing.
  EXPECT_FALSE(W().pollAndDispatch(ctx));
  EXPECT_EQ(StoredStatus(tasks[0].ID), "approved");
  EXPECT_EQ(StoredStatus(tasks[1].ID), "approved");

  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(tasks[2].ID); }));
  // The freed slot takes the next newest task.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_FALSE(W().pollAndDispatch(ctx));
    return StoredStatus(tasks[1].ID) != "approved";
  }));
  ASSERT_TRUE(WaitFor([&] { return Ended(tasks[1].ID); }));
  worker_.reset();  // joins the runs before the gate goes away
  EXPECT_EQ(StoredStatus(tasks[1].ID), "success");
  EXPECT_EQ(StoredStatus(tasks[0].ID), "approved");
  EXPECT_EQ(runner_->CallsOf("dev").size(), 2u);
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
    return opencode::Result{0, "готово", ""};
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
  W().WaitRuns();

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
  runner_->Add("dev", [](const base::ContextPtr& c, const std::string&) -> base::Result<opencode::Result> {
    c->Wait();  // an agent that only stops when the run is cancelled
    return opencode::Result{-1, "", ""};
  });
  auto [wctx, cancel] = base::WithCancel(ctx);
  opts_.Interval = std::chrono::hours(1);
  W().Start(wctx);
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("dev").size() == 1 && logs_->Count("ждёт репозиторий api") == 1; }));
  cancel();
  W().WaitRuns();
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("worker: stopped\n") == 1; }));
  EXPECT_EQ(runner_->CallsOf("dev").size(), 1u);
  EXPECT_EQ(logs_->Count("E2: clone failed: ожидание репозитория api: context canceled"), 1u) << logs_->Text();
  (void)a;
  (void)b;
}

TEST_F(Poll, BadRepositoryNameIsRefusedAtEveryPoll) {
  auto task = ApprovedTask({"../x"});
  opts_.Interval = std::chrono::milliseconds(20);
  W().Start(ctx);
  std::string line = base::Format("worker: task {}: W2: launch error: task {} repo \"../x\": E3: repo path escape: \"../x\"\n",
                                  task.ID, task.ID);
  ASSERT_TRUE(WaitFor([&] { return logs_->Count(line) >= 3; })) << logs_->Text();
  EXPECT_EQ(StoredStatus(task.ID), "approved");
  EXPECT_TRUE(Traces(task.ID).empty());
  EXPECT_TRUE(notifier_->Texts().empty());
}

TEST_F(Poll, LoopPollsAtOnceKeepsGoingAfterErrorsAndStops) {
  std::atomic<int> polls{0};
  opts_.Poll = [&](const base::ContextPtr&) {
    ++polls;
    return base::Error::New("poll failed");
  };
  opts_.Interval = std::chrono::hours(1);
  W().Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return polls.load() == 1; }));
  W().Stop();
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("worker: stopped\n") == 1; }));
  EXPECT_EQ(polls.load(), 1);
  EXPECT_EQ(logs_->Text().find("poll failed"), std::string::npos);

  std::atomic<int> polls2{0};
  opts_.Poll = [&](const base::ContextPtr&) {
    ++polls2;
    return base::Error::New("poll failed");
  };
  opts_.Interval = std::chrono::milliseconds(10);
  auto w = MakeWorker();
  w->Start(ctx);
  EXPECT_TRUE(WaitFor([&] { return polls2.load() >= 3; }));
  w.reset();
  worker_.reset();
}

TEST(WorkerOptions, ZeroMeansTheDefault) {
  using std::chrono::seconds;
  struct Case {
    int maxJobs;
    std::chrono::nanoseconds interval;
    std::string agent;
    int wantJobs;
    std::chrono::nanoseconds wantInterval;
    std::string wantAgent;
  } cases[] = {
      {0, seconds(0), "", 2, seconds(5), "dev"},
      {-1, std::chrono::nanoseconds(-1), "", 2, seconds(5), "dev"},
      {3, std::chrono::milliseconds(20), "coder", 3, std::chrono::milliseconds(20), "coder"},
  };
  EXPECT_EQ(Worker(Options{}).Options().MaxJobs, 2);
  EXPECT_EQ(Worker(Options{}).Options().Interval, seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantAgent + " " + std::to_string(c.maxJobs));
    Options o;
    o.MaxJobs = c.maxJobs;
    o.Interval = c.interval;
    o.Agent = c.agent;
    Worker w(o);
    EXPECT_EQ(w.Options().MaxJobs, c.wantJobs);
    EXPECT_EQ(w.Options().Interval, c.wantInterval);
    EXPECT_EQ(w.Options().Agent, c.wantAgent);
  }
}

TEST_F(Poll, StoreFailure) {
  W().Start(ctx);
  W().Stop();
  ASSERT_FALSE(store_->Close());
  auto err = W().pollAndDispatch(ctx);
  EXPECT_TRUE(base::Is(err, ErrPoll));
  EXPECT_EQ(err.Message().rfind("W1: poll error: S4: database error", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace corvantis::worker
