// Workers sharing one store: claims under a lease the heartbeat renews, a lost lease, the
// takeover of a dead worker's task, and the limit on lost leases in a row. Run on an SQLite file
// and on a private PostgreSQL server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "base/format.h"
#include "testutil/gate.h"
#include "testutil/pg_server.h"
#include "testutil/skip.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;
using namespace std::chrono_literals;

enum class Backend { SQLite, Postgres };

std::string backendName(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::SQLite ? "SQLite" : "Postgres";
}

class Team : public WorkerEnv, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    WorkerEnv::SetUp();
    target_ = (root_ / "db.sqlite").string();
    if (GetParam() == Backend::Postgres) {
      CORVANTIS_PG_SERVER_OR_SKIP(pg);
      target_ = pg->NewDatabase();
      ASSERT_FALSE(store_->Close());
      store_ = open();
      ASSERT_TRUE(store_);
    }
    opts_ = DefaultOptions();
    opts_.Interval = 20ms;
    opts_.Lease = 300ms;
  }
  void TearDown() override {
    worker_.reset();
    other_.reset();
    for (auto& s : stores_) (void)s->Close();
    WorkerEnv::TearDown();
  }

  std::shared_ptr<storage::Storage> open() {
    auto s = storage::Open(ctx, target_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }

  // A worker as another process would run it: its own connection to the same store.
  Worker& Other(const std::string& name) {
    stores_.push_back(open());
    Options o = opts_;
    o.Store = events::NewStore(stores_.back());
    o.Name = name;
    other_ = std::make_unique<Worker>(o);
    return *other_;
  }

  // The first column of the first row of sql, on a connection of its own.
  std::string Sql(const std::string& sql) {
    if (GetParam() == Backend::Postgres) return testutil::PgServer::Get(nullptr)->Query(sql, target_);
    sqlite3* db = nullptr;
    std::string out = "<none>";
    if (sqlite3_open(target_.c_str(), &db) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out = std::string("<error> ") + sqlite3_errmsg(db);
      } else if (int rc = sqlite3_step(st); rc == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(st, 0);
        out = v ? reinterpret_cast<const char*>(v) : "<null>";
      } else if (rc != SQLITE_DONE) {
        out = std::string("<error> ") + sqlite3_errmsg(db);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  int64_t SqlInt(const std::string& sql) { return std::stoll(Sql(sql)); }

  int Count(const std::string& text) {
    auto texts = notifier_->Texts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }

  base::ContextPtr ctx = base::Background();
  std::string target_;
  std::vector<std::shared_ptr<storage::Storage>> stores_;
  std::unique_ptr<Worker> other_;
};

TEST_P(Team, HeartbeatRenewsTheLeaseOfARunLongerThanIt) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "hb");
  testutil::Gate gate;
  runner_->Add("dev", [&](const base::ContextPtr&, const std::string&) -> base::Result<opencode::Result> {
    gate.Wait();
    return opencode::Result{opencode::RunEnd::Answered, "готово", ""};
  });
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.Name = "alpha";
  // Long enough that a loaded machine's late heartbeat does not let the lease run out.
  opts_.Lease = 1500ms;
  W().Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("dev").size() == 1; })) << logs_->Text();
  const std::string where = base::Format(" FROM tasks WHERE id = {}", task.ID);
  EXPECT_TRUE(Sql("SELECT owner" + where).starts_with("alpha@")) << Sql("SELECT owner" + where);
  const int64_t first = SqlInt("SELECT lease_until" + where);
  // Past the claim's own lease, the run still holds the task: renewed, not taken over.
  ASSERT_TRUE(WaitFor([&] { return SqlInt("SELECT lease_until" + where) > first + 1600; })) << logs_->Text();
  EXPECT_EQ(Sql("SELECT attempt" + where), "1");
  EXPECT_EQ(StoredStatus(task.ID), "running");
  EXPECT_EQ(Sql("SELECT name || ' ' || slots || ' ' || running FROM workers"), "alpha 2 1");

  gate.Open();
  // The owner is told right after the status is stored: wait for both.
  const std::string success = base::Format("Задача #{}: success", task.ID);
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(task.ID) == "success" && Count(success) >= 1; })) << logs_->Text();
  EXPECT_EQ(Count(success), 1);
  EXPECT_EQ(logs_->Count("аренда"), 0u) << logs_->Text();
  // A worker that stopped is no longer listed.
  worker_.reset();
  EXPECT_EQ(Sql("SELECT count(*) FROM workers"), "0");
}

TEST_P(Team, AFrontEndTakesNoTask) {
  auto task = ApprovedTask({"api"}, "fe");
  opts_.TakesTasks = false;
  opts_.Name = "front";
  W().Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return Sql("SELECT name || ' ' || slots FROM workers") == "front 0"; }));
  EXPECT_FALSE(WaitFor([&] { return StoredStatus(task.ID) != "approved"; }, 200ms));
}

TEST_P(Team, ALostLeaseStopsTheRunWithoutAnotherWrite) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "ll");
  const std::string where = base::Format(" FROM tasks WHERE id = {}", task.ID);
  std::atomic<bool> ended{false};
  runner_->Add("dev", [&](const base::ContextPtr& c, const std::string&) -> base::Result<opencode::Result> {
    // Another worker claims the task meanwhile (its lease alive, so nobody takes it back).
    Sql(base::Format("UPDATE tasks SET owner = 'thief', attempt = attempt + 1, lease_until = {} WHERE id = {} "
                     "RETURNING id",
                     storage::NowMillis() + 3'600'000, task.ID));
    c->Wait();
    ended = true;
    return opencode::Result{opencode::RunEnd::Abandoned, "остановлен", ""};
  });
  W().Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("прогон остановлен — аренда потеряна") == 1; })) << logs_->Text();
  EXPECT_TRUE(ended.load());
  worker_.reset();
  // The task is the other worker's as it left it: no status, trace, stop mark or message of ours.
  EXPECT_EQ(StoredStatus(task.ID), "running");
  EXPECT_EQ(Sql("SELECT owner" + where), "thief");
  EXPECT_EQ(TraceSummary(task.ID), std::vector<std::string>{"dev:running"});
  EXPECT_EQ(Sql(base::Format("SELECT count(*) FROM task_run_cuts WHERE task_id = {} AND clean_stop = 1", task.ID)), "0");
  EXPECT_EQ(notifier_->Texts(), std::vector<std::string>{base::Format("Задача #{}: running", task.ID)});
  EXPECT_TRUE(runner_->CallsOf("postmortem").empty());
}

// A run's final status ends its lease; the post-mortem after it may take longer than a lease.
TEST_P(Team, APostMortemOutlastsTheLeaseOfItsEndedRun) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "pm");
  for (int i = 1; i <= 3; ++i) runner_->Add("dev", DevCommits(Worktree(), {"api"}, Name("f", i), "v"));
  runner_->Add("reviewer", Answer(Verdict(false, {"ещё"})));
  runner_->Add("postmortem", [&](const base::ContextPtr& c, const std::string&) -> base::Result<opencode::Result> {
    // Several heartbeats pass while the analysis runs.
    if (c->SleepFor(4 * opts_.Lease)) return opencode::Result{opencode::RunEnd::Answered, "анализ", ""};
    return opencode::Result{opencode::RunEnd::Abandoned, "остановлен", ""};
  });
  W().Start(ctx);
  const std::string pm = base::Format("Задача #{}: 🔍 анализ (после failed)\nанализ", task.ID);
  ASSERT_TRUE(WaitFor([&] { return Count(pm) == 1; })) << logs_->Text();
  EXPECT_EQ(StoredStatus(task.ID), "failed");
  EXPECT_EQ(logs_->Count("аренда"), 0u) << logs_->Text();
}

TEST_P(Team, ADeadWorkersTaskIsTakenOverAndEndsOnce) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "to");
  // A worker claimed it, began its dev run and died: nobody renews the lease. Its lease is still
  // alive at the new worker's first poll, and the next timed poll is far off: the heartbeat must
  // notice the lapse.
  opts_.Interval = 1h;
  auto dead = store_->ClaimTask(ctx, "dead@gone:1:1", 1500ms);
  ASSERT_TRUE(dead.has_value() && dead->has_value());
  storage::Trace trace;
  trace.TaskID = task.ID;
  trace.Agent = "dev";
  trace.Prompt = "p";
  ASSERT_TRUE(store_->AppendTrace(ctx, trace).has_value());
  ASSERT_FALSE(store_->LockRepos(ctx, (*dead)->Lease, {"api"}).value().has_value());
  runner_->Add("reviewer", Answer(Verdict(true)));

  Other("beta").Start(ctx);
  const std::string success = base::Format("Задача #{}: success", task.ID);
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(task.ID) == "success" && Count(success) >= 1; })) << logs_->Text();
  const std::string where = base::Format(" FROM tasks WHERE id = {}", task.ID);
  EXPECT_EQ(Sql("SELECT attempt" + where), "2");
  EXPECT_TRUE(Sql("SELECT owner" + where).starts_with("beta@"));
  EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:failed", "dev:success", "reviewer:success"}));
  EXPECT_EQ(Count(base::Format("Задача #{}: прервана остановкой программы, запускаю заново.", task.ID)), 1);
  EXPECT_EQ(Count(success), 1);
  EXPECT_EQ(runner_->CallsOf("dev").size(), 1u);
  EXPECT_EQ(server_->BareGit("api", {"log", "-1", "--format=%s", "feat/to"}).exitCode, 0);
  auto cuts = store_->GetRunCuts(ctx, task.ID);
  ASSERT_TRUE(cuts.has_value());
  EXPECT_EQ(cuts->Resumes, 1);
  EXPECT_EQ(cuts->CutsInRow, 0);  // the run that followed ended on its own
}

TEST_P(Team, ThreeLeasesLostInARowFailTheTask) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "l3");
  // Each run loses its lease while the dev works (as a worker cut off from the store would).
  runner_->Add("dev", [&](const base::ContextPtr& c, const std::string&) -> base::Result<opencode::Result> {
    Sql(base::Format("UPDATE tasks SET lease_until = 0 WHERE id = {} RETURNING id", task.ID));
    c->Wait();
    return opencode::Result{opencode::RunEnd::Abandoned, "", ""};
  });
  W().Start(ctx);
  const std::string failed = base::Format("Задача #{}: failed — прервана 3 раз подряд, больше не перезапускаю.", task.ID);
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(task.ID) == "failed" && Count(failed) >= 1; })) << logs_->Text();
  EXPECT_EQ(runner_->CallsOf("dev").size(), 3u);
  EXPECT_EQ(Count(failed), 1);
  EXPECT_EQ(Count(base::Format("Задача #{}: прервана остановкой программы, запускаю заново.", task.ID)), 2);
  EXPECT_EQ(TraceSummary(task.ID), (std::vector<std::string>{"dev:failed", "dev:failed", "dev:failed"}));
}

TEST_P(Team, RunsOfTwoWorkersSharingARepositoryTakeTurns) {
  CreateRepo("api");
  auto a = ApprovedTask({"api"}, "ra");
  auto b = ApprovedTask({"api"}, "rb");
  testutil::Gate gate;
  std::atomic<int> devRuns{0}, running{0}, most{0};
  runner_->Add("dev", [&](const base::ContextPtr&, const std::string& prompt) -> base::Result<opencode::Result> {
    int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (devRuns++ == 0) gate.Wait();
    std::string tag = prompt.find("feat/ra") != std::string::npos ? "ra" : "rb";
    std::string err = CommitFiles(fs::path(Worktree()) / "api", {{tag + ".txt", tag}}, "dev " + tag);
    --running;
    if (!err.empty()) return base::Fail(base::Error::New(err));
    return opencode::Result{opencode::RunEnd::Answered, "готово", ""};
  });
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.MaxJobs = 1;
  W().Start(ctx);
  Other("beta").Start(ctx);
  ASSERT_TRUE(WaitFor([&] { return logs_->Count("ждёт репозиторий api (занят задачей #") == 1 && devRuns.load() == 1; }))
      << logs_->Text();
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(a.ID) == "success" && StoredStatus(b.ID) == "success"; }))
      << logs_->Text();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runner_->CallsOf("dev").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Team, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
}  // namespace corvantis::worker
