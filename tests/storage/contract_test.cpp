// The store's behaviour as its callers rely on it, run against both backends: an SQLite file and
// a database on a private PostgreSQL server.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "base/error.h"
#include "storage/storage.h"
#include "testutil/log_capture.h"
#include "testutil/net.h"
#include "testutil/pg_server.h"
#include "testutil/sqlite_conn.h"
#include "testutil/skip.h"
#include "testutil/temp_dir.h"

namespace {

using namespace corvantis;
using base::Is;
using storage::Task;

enum class Backend { SQLite, Postgres };

std::string backendName(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::SQLite ? "SQLite" : "Postgres";
}

class Contract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    log_ = testutil::LogCapture::Install();
    if (GetParam() == Backend::Postgres) {
      CORVANTIS_PG_SERVER_OR_SKIP(pg);
      target_ = pg->NewDatabase();
    } else {
      target_ = (dir_.Path() / "tasks.db").string();
    }
    store_ = open();
  }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
    log_->Restore();
  }

  // Another store of the same backend, empty.
  std::string freshTarget() {
    static int n = 0;
    if (GetParam() == Backend::Postgres) return testutil::PgServer::Get(nullptr)->NewDatabase();
    return (dir_.Path() / ("other" + std::to_string(++n) + ".db")).string();
  }

  // The first column of the first row of sql, read past the store.
  std::string query(const std::string& sql) {
    if (GetParam() == Backend::Postgres) return testutil::PgServer::Get(nullptr)->Query(sql, target_);
    testutil::SqliteConn db(target_);
    sqlite3_stmt* st = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::shared_ptr<storage::Storage> open() {
    auto s = storage::Open(ctx_, target_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }

  Task create(const std::string& chat, const std::string& title = "t") {
    Task t;
    t.ChatID = chat;
    t.Title = title;
    auto id = store_->CreateTask(ctx_, t);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return t;
  }

  // Walks a task along allowed transitions to status.
  void moveTo(Task& t, const std::vector<std::string>& path) {
    for (const auto& s : path) {
      t.Status = s;
      ASSERT_FALSE(store_->UpdateTask(ctx_, t)) << s;
    }
  }

  base::ContextPtr ctx_ = base::Background();
  testutil::TempDir dir_{"contract"};
  std::string target_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<testutil::LogCapture> log_;
};

TEST_P(Contract, TaskRoundTripAndTransitions) {
  Task t;
  t.ChatID = "42";
  t.Title = "Вход по паролю";
  t.Repos = {"web", "api"};
  t.Steps = {{"form", "renders"}};
  t.Status = "running";  // ignored: every task starts as a draft
  ASSERT_TRUE(store_->CreateTask(ctx_, t).has_value());
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.Status, "draft");

  auto got = store_->GetTask(ctx_, t.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Title, "Вход по паролю");
  EXPECT_EQ(got->Repos, t.Repos);
  EXPECT_EQ(got->Steps, t.Steps);
  EXPECT_EQ(got->CreatedAt.Unix(), t.CreatedAt.Unix());

  moveTo(t, {"collecting", "ready", "approved", "running"});
  t.Status = "aborted";
  auto err = store_->UpdateTask(ctx_, t);
  EXPECT_TRUE(Is(err, storage::ErrInvalidTransition));
  EXPECT_EQ(err.Message(), "S3: invalid status transition: running → aborted for task " + std::to_string(t.ID));
  EXPECT_EQ(store_->GetTask(ctx_, t.ID)->Status, "running");

  Task missing;
  missing.ID = 999999;
  missing.Status = "draft";
  EXPECT_TRUE(Is(store_->UpdateTask(ctx_, missing), storage::ErrTaskNotFound));
  EXPECT_TRUE(Is(store_->GetTask(ctx_, 999999).error(), storage::ErrTaskNotFound));
}

TEST_P(Contract, ChatLookupsAndLists) {
  Task older = create("c", "older");
  moveTo(older, {"collecting"});
  Task failed = create("c", "failed");
  moveTo(failed, {"collecting", "ready", "approved", "running", "failed"});
  Task done = create("c", "done");
  moveTo(done, {"collecting", "ready", "approved", "running", "success"});

  // Same-second updates: the task created last wins the tie.
  EXPECT_EQ(store_->GetActiveTaskByChatID(ctx_, "c")->Title, "failed");
  EXPECT_EQ(store_->GetDialogueTaskByChatID(ctx_, "c")->Title, "older");
  auto none = store_->GetActiveTaskByChatID(ctx_, "nobody");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "S1: task not found: no active task for chat nobody");

  for (int i = 0; i < 55; ++i) create("bulk");
  EXPECT_EQ(store_->ListTasks(ctx_, {})->size(), 50u);
  auto bulk = store_->ListTasks(ctx_, {.ChatID = "bulk", .Limit = 100});
  EXPECT_EQ(bulk->size(), 55u);
  EXPECT_GT(bulk->front().ID, bulk->back().ID);
  auto succ = store_->ListTasks(ctx_, {.ChatID = "c", .Status = "success"});
  ASSERT_EQ(succ->size(), 1u);
  EXPECT_EQ(succ->front().ID, done.ID);
  EXPECT_EQ(store_->ListTasks(ctx_, {.ChatID = "bulk", .Limit = 10, .Offset = 50})->size(), 5u);
}

TEST_P(Contract, HistoryTracesAndDeleteCascade) {
  Task t = create("h");
  ASSERT_FALSE(store_->AppendHistory(ctx_, t.ID, "user", "первое"));
  ASSERT_FALSE(store_->AppendHistory(ctx_, t.ID, "assistant", "второе"));
  auto h = store_->GetHistory(ctx_, t.ID);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].Content, "первое");
  EXPECT_EQ((*h)[1].Role, "assistant");

  storage::Trace a{.TaskID = t.ID, .Agent = "dev", .Prompt = "p\xff", .Status = "failed"};
  ASSERT_TRUE(store_->AppendTrace(ctx_, a).has_value());
  EXPECT_EQ(a.Status, "running");
  EXPECT_EQ(a.Prompt, "p\xEF\xBF\xBD");  // stray byte as U+FFFD, on both backends
  storage::Trace b{.TaskID = t.ID, .Agent = "dev"};
  ASSERT_TRUE(store_->AppendTrace(ctx_, b).has_value());
  ASSERT_FALSE(store_->UpdateTraceSessionID(ctx_, b.ID, "ses_1"));
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, b.ID, "done"));
  ASSERT_FALSE(store_->UpdateTraceUsage(ctx_, b.ID, {.Input = 10, .Output = 5, .Cost = 0.125}));
  ASSERT_FALSE(store_->UpdateTraceUsage(ctx_, a.ID, {.Input = 1, .CacheRead = 7, .Cost = 0.5}));
  ASSERT_FALSE(store_->UpdateTraceStatus(ctx_, b.ID, "success"));
  EXPECT_TRUE(Is(store_->UpdateTraceStatus(ctx_, 999999, "success"), storage::ErrTraceNotFound));

  auto latest = store_->GetLatestTrace(ctx_, t.ID, "dev");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->ID, b.ID);
  EXPECT_EQ(latest->SessionID, "ses_1");
  EXPECT_EQ(latest->Output, "done");
  EXPECT_EQ(latest->Status, "success");
  EXPECT_TRUE(latest->FinishedAt.Valid);
  auto traces = store_->GetTraces(ctx_, t.ID);
  ASSERT_EQ(traces->size(), 2u);
  EXPECT_FALSE((*traces)[0].FinishedAt.Valid);

  auto usage = store_->GetTaskUsage(ctx_, t.ID);
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  EXPECT_EQ(usage->Input, 11);
  EXPECT_EQ(usage->CacheRead, 7);
  EXPECT_DOUBLE_EQ(usage->Cost, 0.625);
  EXPECT_EQ(store_->GetUsageSince(ctx_, storage::SQLiteTime::FromUnix(0))->Output, 5);

  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, b.ID, {{.N = 1, .Text = "ok", .Met = true, .Answered = true, .Note = ""}}));
  storage::Trace r{.TaskID = t.ID, .Agent = "reviewer"};
  ASSERT_TRUE(store_->AppendTrace(ctx_, r).has_value());
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, r.ID, {{.N = 2, .Text = "tests", .Met = false, .Answered = true, .Note = ""}}));
  auto crit = store_->LastReviewCriteria(ctx_, t.ID);
  ASSERT_EQ(crit->size(), 1u);
  EXPECT_EQ(crit->front().N, 2);

  ASSERT_FALSE(store_->DeleteTracesByAgent(ctx_, t.ID, "reviewer"));
  EXPECT_TRUE(Is(store_->GetLatestTrace(ctx_, t.ID, "reviewer").error(), storage::ErrTraceNotFound));
  ASSERT_FALSE(store_->DeleteTrace(ctx_, a.ID));
  EXPECT_TRUE(Is(store_->DeleteTrace(ctx_, a.ID), storage::ErrTraceNotFound));

  ASSERT_FALSE(store_->DeleteTask(ctx_, t.ID));
  EXPECT_TRUE(store_->GetHistory(ctx_, t.ID)->empty());
  EXPECT_TRUE(store_->GetTraces(ctx_, t.ID)->empty());
  EXPECT_TRUE(Is(store_->DeleteTask(ctx_, t.ID), storage::ErrTaskNotFound));
}

TEST_P(Contract, RunCutsAndRecovery) {
  Task t = create("r");
  EXPECT_FALSE(*store_->MarkCleanStop(ctx_, t.ID));  // not claimed: nothing to resume
  moveTo(t, {"collecting", "ready", "approved", "running"});
  EXPECT_TRUE(*store_->MarkCleanStop(ctx_, t.ID));
  EXPECT_TRUE(store_->GetRunCuts(ctx_, t.ID)->CleanStop);

  storage::Trace open{.TaskID = t.ID, .Agent = "dev", .Output = "half"};
  ASSERT_TRUE(store_->AppendTrace(ctx_, open).has_value());
  auto closed = store_->RecoverCutRun(ctx_, t.ID, "approved", {.CutsInRow = 1, .Resumes = 2, .Resumed = true},
                                      "cut", storage::Now());
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_EQ(*closed, 1);
  EXPECT_EQ(store_->GetTask(ctx_, t.ID)->Status, "approved");
  auto tr = store_->GetLatestTrace(ctx_, t.ID, "dev");
  EXPECT_EQ(tr->Status, "failed");
  EXPECT_EQ(tr->Output, "half\ncut");
  EXPECT_EQ(*store_->GetRunCuts(ctx_, t.ID), (storage::RunCuts{.CutsInRow = 1, .Resumes = 2, .Resumed = true}));

  // Only a task stored "running" is recovered.
  auto again = store_->RecoverCutRun(ctx_, t.ID, "approved", {}, "cut", storage::Now());
  EXPECT_TRUE(Is(again.error(), storage::ErrInvalidTransition));
  ASSERT_FALSE(store_->EndRunCuts(ctx_, t.ID));
  EXPECT_EQ(*store_->GetRunCuts(ctx_, t.ID), (storage::RunCuts{.Resumes = 2}));
}

TEST_P(Contract, PullRequestsKeepFirstOrderAndURL) {
  Task t = create("p");
  auto put = store_->PutPullRequest(ctx_, t.ID, {.Repo = "zeta", .URL = "http://h/z/1", .Rounds = 1});
  ASSERT_FALSE(put) << put.Message();
  ASSERT_FALSE(store_->PutPullRequest(ctx_, t.ID, {.Repo = "alpha", .Error = "403"}));
  // A failed retry keeps the URL stored before.
  ASSERT_FALSE(store_->PutPullRequest(ctx_, t.ID, {.Repo = "zeta", .Error = "timeout", .Rounds = 2}));
  auto prs = store_->GetPullRequests(ctx_, t.ID);
  ASSERT_EQ(prs->size(), 2u);
  EXPECT_EQ((*prs)[0], (storage::PullRequestRecord{"zeta", "http://h/z/1", "timeout", 2}));
  EXPECT_EQ((*prs)[1].Repo, "alpha");
}

TEST_P(Contract, WatchedRequestsAreTheOpenOnesOfSuccessfulTasks) {
  using storage::PullRequestRecord;
  using storage::PullRequestWatch;
  Task done = create("7");
  moveTo(done, {"collecting", "ready", "approved", "running", "success"});
  Task running = create("7");
  moveTo(running, {"collecting", "ready", "approved", "running"});
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"api", "https://h/api/pulls/4", "", 1, 4}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"web", "https://h/web/pulls/5", "", 1, 5}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"old", "https://h/old/pulls/1", "", 1}));  // number unknown
  ASSERT_FALSE(store_->PutPullRequest(ctx_, running.ID, {"api", "https://h/api/pulls/6", "", 1, 6}));
  ASSERT_FALSE(store_->SetPullRequestWatch(ctx_, done.ID, "web", PullRequestWatch{"merged", 1, 2, 3}));
  // Hosts' comment ids outgrow 32 bits.
  const int64_t big = int64_t{1} << 40;
  ASSERT_FALSE(store_->SetPullRequestWatch(ctx_, done.ID, "api", PullRequestWatch{"", 10, big, 30}));

  auto watched = store_->ListWatchedPullRequests(ctx_);
  ASSERT_TRUE(watched) << watched.error().Message();
  ASSERT_EQ(watched->size(), 1u);
  EXPECT_EQ((*watched)[0].TaskID, done.ID);
  EXPECT_EQ((*watched)[0].PR, (PullRequestRecord{"api", "https://h/api/pulls/4", "", 1, 4, {"", 10, big, 30}}));

  // Updating the text keeps what was seen; a new request (the old one merged) is watched afresh.
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"api", "https://h/api/pulls/4", "", 2, 4}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"web", "https://h/web/pulls/9", "", 2, 9}));
  auto prs = store_->GetPullRequests(ctx_, done.ID);
  ASSERT_TRUE(prs) << prs.error().Message();
  ASSERT_EQ(prs->size(), 3u);
  EXPECT_EQ((*prs)[0].Watch, (PullRequestWatch{"", 10, big, 30}));
  EXPECT_EQ((*prs)[1].Number, 9);
  EXPECT_EQ((*prs)[1].Watch, (PullRequestWatch{"", 1, 2, 3}));
  EXPECT_EQ(store_->ListWatchedPullRequests(ctx_)->size(), 2u);
}

TEST_P(Contract, AFollowUpStartsOnlyFromSuccessAndKeepsItsCommentsUntilItEnds) {
  using storage::FollowUp;
  using storage::PullRequestWatch;
  Task t = create("7");
  ASSERT_FALSE(store_->PutPullRequest(ctx_, t.ID, {"api", "https://h/api/pulls/4", "", 1, 4}));
  EXPECT_EQ(*store_->GetFollowUp(ctx_, t.ID), FollowUp{});

  // Not yet finished: refused, and nothing of it is written.
  moveTo(t, {"collecting", "ready", "approved", "running"});
  auto refused = store_->StartFollowUp(ctx_, t.ID, "fix it", {{"api", PullRequestWatch{"", 5, 0, 0}}});
  EXPECT_TRUE(Is(refused, storage::ErrInvalidTransition)) << refused.Message();
  EXPECT_EQ(*store_->GetFollowUp(ctx_, t.ID), FollowUp{});
  EXPECT_EQ(store_->GetPullRequests(ctx_, t.ID)->at(0).Watch, PullRequestWatch{});
  EXPECT_TRUE(Is(store_->StartFollowUp(ctx_, 999999, "x", {}), storage::ErrTaskNotFound));

  moveTo(t, {"success"});
  ASSERT_FALSE(store_->StartFollowUp(ctx_, t.ID, "fix it", {{"api", PullRequestWatch{"", 5, 0, 0}}}));
  EXPECT_EQ(store_->GetTask(ctx_, t.ID)->Status, "approved");
  EXPECT_EQ(*store_->GetFollowUp(ctx_, t.ID), (FollowUp{1, "fix it"}));
  EXPECT_EQ(store_->GetPullRequests(ctx_, t.ID)->at(0).Watch, (PullRequestWatch{"", 5, 0, 0}));
  ASSERT_FALSE(store_->EndFollowUp(ctx_, t.ID));
  EXPECT_EQ(*store_->GetFollowUp(ctx_, t.ID), (FollowUp{1, ""}));

  // The follow-up run is claimed like any approved task; a second follow-up counts on.
  auto c = store_->ClaimTask(ctx_, "w@h:1:1", std::chrono::seconds(60));
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->Task.ID, t.ID);
  t.Status = "running";
  moveTo(t, {"success"});
  ASSERT_FALSE(store_->StartFollowUp(ctx_, t.ID, "and this", {}));
  EXPECT_EQ(*store_->GetFollowUp(ctx_, t.ID), (FollowUp{2, "and this"}));
  ASSERT_FALSE(store_->DeleteTask(ctx_, t.ID));
  EXPECT_EQ(query("SELECT count(*) FROM task_followups"), "0");
}

TEST_P(Contract, ConcurrentOpensOfANewStoreMigrateOnce) {
  target_ = freshTarget();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<storage::Storage>> stores(4);
  for (size_t i = 0; i < stores.size(); ++i) {
    threads.emplace_back([&, i] { stores[i] = open(); });
  }
  for (auto& th : threads) th.join();
  for (auto& s : stores) ASSERT_NE(s, nullptr);
  Task t;
  ASSERT_TRUE(stores[1]->CreateTask(ctx_, t).has_value());
  EXPECT_EQ(stores[3]->GetTask(ctx_, t.ID)->ID, t.ID);
  // The backends number their steps apart: PostgreSQL has the notification triggers besides.
  EXPECT_EQ(query("SELECT count(*) || ':' || count(DISTINCT version) FROM schema_migrations"),
            GetParam() == Backend::Postgres ? "7:7" : "6:6");
  for (auto& s : stores) EXPECT_FALSE(s->Close());
}

TEST_P(Contract, ClaimTakesEachApprovedTaskOnceNewestFirst) {
  Task a = create("q", "a");
  moveTo(a, {"collecting", "ready", "approved"});
  Task b = create("q", "b");
  moveTo(b, {"collecting", "ready", "approved"});
  create("q", "draft only");

  auto first = store_->ClaimTask(ctx_, "w1@h:1:1", std::chrono::seconds(60));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Task.ID, b.ID);  // same-second changes: the later task first
  EXPECT_EQ((*first)->Task.Status, "running");
  EXPECT_EQ((*first)->Lease.Attempt, 1);
  EXPECT_GT((*first)->Lease.UntilMs, storage::NowMillis() + 50'000);
  auto second = store_->ClaimTask(ctx_, "w2@h:2:2", std::chrono::seconds(60));
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->Task.ID, a.ID);
  EXPECT_FALSE(store_->ClaimTask(ctx_, "w2@h:2:2", std::chrono::seconds(60))->has_value());
  EXPECT_EQ(store_->GetTask(ctx_, a.ID)->Status, "running");
}

TEST_P(Contract, ExpiredLeaseRefusesOldOwnerAndIsTakenOver) {
  Task t = create("l");
  moveTo(t, {"collecting", "ready", "approved"});
  auto c = store_->ClaimTask(ctx_, "old@h:1:1", std::chrono::milliseconds(-1));  // expired at once
  ASSERT_TRUE(c.has_value() && c->has_value());
  storage::Lease old = (*c)->Lease;

  // The heartbeat and the final write of the old owner are refused.
  auto err = store_->RenewLease(ctx_, old, std::chrono::seconds(60));
  EXPECT_TRUE(Is(err, storage::ErrLeaseLost)) << err.Message();
  Task final = (*c)->Task;
  final.Status = "success";
  err = store_->UpdateTaskLeased(ctx_, final, old);
  EXPECT_TRUE(Is(err, storage::ErrLeaseLost)) << err.Message();
  EXPECT_EQ(store_->GetTask(ctx_, t.ID)->Status, "running");

  auto expired = store_->ExpiredClaims(ctx_, 10);
  ASSERT_TRUE(expired.has_value()) << expired.error().Message();
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(expired->front().Lease.Owner, "old@h:1:1");
  EXPECT_EQ(expired->front().Lease.Attempt, 1);

  // The takeover goes through the recovery of a cut run, then a new claim: attempt 2.
  auto closed = store_->RecoverCutRun(ctx_, t.ID, "approved", {.CutsInRow = 1, .Resumes = 1, .Resumed = true},
                                      "lost", storage::Now(), &expired->front().Lease);
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  auto next = store_->ClaimTask(ctx_, "new@h:2:2", std::chrono::seconds(60));
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->Lease.Attempt, 2);
  // A second takeover of the old claim finds it gone.
  auto stale = store_->RecoverCutRun(ctx_, t.ID, "approved", {}, "lost", storage::Now(), &expired->front().Lease);
  EXPECT_TRUE(Is(stale.error(), storage::ErrLeaseLost));
  EXPECT_TRUE(Is(store_->RenewLease(ctx_, old, std::chrono::seconds(60)), storage::ErrLeaseLost));

  storage::Lease live = (*next)->Lease;
  ASSERT_FALSE(store_->RenewLease(ctx_, live, std::chrono::seconds(60)));
  Task done = (*next)->Task;
  done.Status = "success";
  ASSERT_FALSE(store_->UpdateTaskLeased(ctx_, done, live));
  EXPECT_EQ(store_->GetTask(ctx_, t.ID)->Status, "success");
  EXPECT_TRUE(store_->ExpiredClaims(ctx_, 10)->empty());
}

TEST_P(Contract, RepositoriesAreHeldByOneLiveClaimAtATime) {
  auto claimed = [&](const char* owner, std::chrono::milliseconds lease) {
    Task t = create("r");
    moveTo(t, {"collecting", "ready", "approved"});
    auto c = store_->ClaimTask(ctx_, owner, lease);
    EXPECT_TRUE(c.has_value() && c->has_value());
    return (*c)->Lease;
  };
  storage::Lease a = claimed("a@h:1:1", std::chrono::seconds(60));
  storage::Lease b = claimed("b@h:2:2", std::chrono::seconds(60));

  auto got = store_->LockRepos(ctx_, a, {"web", "api", "api"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  // Taking them again is no conflict; another claim wanting one of them gets nothing at all.
  EXPECT_FALSE(store_->LockRepos(ctx_, a, {"api"})->has_value());
  auto busy = store_->LockRepos(ctx_, b, {"docs", "web"});
  ASSERT_TRUE(busy->has_value());
  EXPECT_EQ(**busy, (storage::RepoLock{"web", a.TaskID, a.Attempt}));
  EXPECT_EQ(query("SELECT count(*) FROM repo_locks WHERE repo = 'docs'"), "0");

  ASSERT_FALSE(store_->UnlockRepos(ctx_, a));
  EXPECT_FALSE(store_->LockRepos(ctx_, b, {"docs", "web"})->has_value());

  // A hold whose claim's lease ran out is free to take.
  storage::Lease dead = claimed("c@h:3:3", std::chrono::milliseconds(-1));
  ASSERT_FALSE(store_->UnlockRepos(ctx_, b));
  ASSERT_FALSE(store_->LockRepos(ctx_, dead, {"api"})->has_value());
  EXPECT_FALSE(store_->LockRepos(ctx_, a, {"api"})->has_value());
}

TEST_P(Contract, WorkersReportThemselves) {
  storage::WorkerInfo w{"w1@h:7:1", "w1", "h", 7, 2, 0, 1000};
  ASSERT_FALSE(store_->PutWorker(ctx_, w));
  ASSERT_FALSE(store_->PutWorker(ctx_, {"a@g:9:1", "a", "g", 9, 0, 0, 900}));
  w.Running = 2;
  w.SeenAtMs = 2000;
  ASSERT_FALSE(store_->PutWorker(ctx_, w));
  auto list = store_->ListWorkers(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).Name, "a");
  EXPECT_EQ(list->at(1), w);
  ASSERT_FALSE(store_->DeleteWorker(ctx_, "a@g:9:1"));
  EXPECT_EQ(store_->ListWorkers(ctx_)->size(), 1u);
  EXPECT_EQ(store_->Shared(), GetParam() == Backend::Postgres);
}

TEST_P(Contract, OutboxKeepsOrderAndEachMessageIsMarkedSentOnce) {
  std::vector<storage::OutboxMsg> msgs = {
      {0, 7, "42", "Задача #7: running", {}},
      {0, 7, "ui://sess-1", "Задача #7: dev → reviewer (итерация 1)", {}},
      {0, 8, "42", "Задача #8: failed", {}},
  };
  for (auto& m : msgs) {
    auto id = store_->EnqueueOutbox(ctx_, m);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, m.ID);
    EXPECT_GT(m.CreatedAt.Unix(), 0);
  }
  ASSERT_LT(msgs[0].ID, msgs[1].ID);
  ASSERT_LT(msgs[1].ID, msgs[2].ID);

  auto ids = [&](int64_t after, int limit) {
    auto got = store_->PendingOutbox(ctx_, after, limit);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::vector<int64_t> out;
    for (const auto& m : got.value_or(std::vector<storage::OutboxMsg>{})) out.push_back(m.ID);
    return out;
  };
  auto all = store_->PendingOutbox(ctx_, 0, 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].TaskID, 7);
  EXPECT_EQ((*all)[1].ChatID, "ui://sess-1");
  EXPECT_EQ((*all)[1].Text, msgs[1].Text);
  EXPECT_EQ(ids(msgs[0].ID, 1), std::vector<int64_t>{msgs[1].ID});  // a page after a cursor

  // Marked once, from any connection: a second sender finds it already done.
  auto other = open();
  ASSERT_TRUE(other);
  auto mark = [&](storage::Storage& s, int64_t id) {
    auto r = s.MarkOutboxSent(ctx_, id);
    return r ? std::string(*r ? "marked" : "not marked") : r.error().Message();
  };
  EXPECT_EQ(mark(*other, msgs[1].ID), "marked");
  EXPECT_EQ(mark(*store_, msgs[1].ID), "not marked");
  EXPECT_EQ(mark(*store_, 999999), "not marked");
  EXPECT_EQ(ids(0, 0), (std::vector<int64_t>{msgs[0].ID, msgs[2].ID}));
  EXPECT_FALSE(other->Close());
}

TEST_P(Contract, ClosedStoreAndEndedContextFail) {
  auto ended = base::WithCancel(ctx_);
  ended.second();
  auto r = store_->GetTask(ended.first, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), storage::ErrDatabase));
  ASSERT_FALSE(store_->Close());
  Task t;
  EXPECT_TRUE(Is(store_->CreateTask(ctx_, t).error(), storage::ErrDatabase));
  store_.reset();
}

TEST(StoreURL, PasswordNeverShown) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"postgres://team:s3cret@db.local:5432/corvantis", "postgres://team:***@db.local:5432/corvantis"},
      {"postgresql://team:p%40ss@db/c?sslmode=require", "postgresql://team:***@db/c?sslmode=require"},
      {"postgres://team@db/c", "postgres://team@db/c"},
      {"postgres://db/c?user=a@b", "postgres://db/c?user=a@b"},
      {"host=db password=s3cret user=team", "host=db password=*** user=team"},
      {"/srv/corvantis.db", "/srv/corvantis.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::RedactURL(c.in), c.want) << c.in;

  // A server that cannot be reached: the error names the failure, not the password.
  auto s = storage::Open(base::Background(),
                         "postgres://team:s3cret@127.0.0.1:" + std::to_string(testutil::ClosedPort()) + "/c");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), storage::ErrDatabase));
  EXPECT_EQ(s.error().Message().find("s3cret"), std::string::npos) << s.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
