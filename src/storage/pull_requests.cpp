// The pull requests opened for a task's repositories.
#include "base/format.h"
#include "base/log.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

// A request under a new number (the old one was merged or closed, a new one opened) is watched
// afresh; the ids seen stay, as hosts number comments across requests.
constexpr char kPut[] =
    "INSERT INTO task_pull_requests (task_id, repo, url, error, rounds, updated_at, number) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(task_id, repo) DO UPDATE SET url = CASE WHEN ?3 = '' THEN task_pull_requests.url ELSE ?3 END, "
    "error = ?4, rounds = ?5, updated_at = ?6, "
    "state = CASE WHEN ?7 <> 0 AND ?7 <> task_pull_requests.number THEN '' ELSE task_pull_requests.state END, "
    "number = CASE WHEN ?7 = 0 THEN task_pull_requests.number ELSE ?7 END";
// First stored first: SQLite keeps a row's rowid through the upsert, PostgreSQL its seq.
#define PR_COLUMNS "repo, url, error, rounds, number, state, seen_review, seen_line, seen_comment"
#define PR_GET "SELECT " PR_COLUMNS " FROM task_pull_requests WHERE task_id = ? ORDER BY "
constexpr char kGet[] = PR_GET "rowid";
constexpr char kGetPg[] = PR_GET "seq";
#define PR_WATCHED                                                                                             \
  "SELECT p.task_id, p.repo, p.url, p.error, p.rounds, p.number, p.state, p.seen_review, p.seen_line, "       \
  "p.seen_comment FROM task_pull_requests p JOIN tasks t ON t.id = p.task_id "                                 \
  "WHERE t.status = 'success' AND p.number > 0 AND p.url <> '' AND p.state = '' ORDER BY p.task_id, "
constexpr char kListWatched[] = PR_WATCHED "p.rowid";
constexpr char kListWatchedPg[] = PR_WATCHED "p.seq";
constexpr char kSetWatch[] =
    "UPDATE task_pull_requests SET state = ?3, seen_review = ?4, seen_line = ?5, seen_comment = ?6 "
    "WHERE task_id = ?1 AND repo = ?2";
constexpr char kGetFollowUp[] = "SELECT runs, pending FROM task_followups WHERE task_id = ?";
constexpr char kStartFollowUp[] =
    "INSERT INTO task_followups (task_id, runs, pending) VALUES (?1, 1, ?2) "
    "ON CONFLICT(task_id) DO UPDATE SET runs = task_followups.runs + 1, pending = ?2";
constexpr char kEndFollowUp[] = "UPDATE task_followups SET pending = '' WHERE task_id = ?";
constexpr char kGetStatus[] = "SELECT status FROM tasks WHERE id = ?";
// PostgreSQL: the row stays locked to the commit, as BEGIN IMMEDIATE locks the file on SQLite.
constexpr char kGetStatusLocked[] = "SELECT status FROM tasks WHERE id = ? FOR UPDATE";
constexpr char kSetStatus[] = "UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?";

// Reads the record's columns (repo, url, error, rounds, number, state, seen_*) from column first on.
base::Error readRecord(const Stmt& st, int first, PullRequestRecord& pr) {
  int64_t rounds = 0;
  if (auto e = st.ReadText(first, pr.Repo)) return e;
  if (auto e = st.ReadText(first + 1, pr.URL)) return e;
  if (auto e = st.ReadText(first + 2, pr.Error)) return e;
  if (auto e = st.ReadInt(first + 3, rounds)) return e;
  pr.Rounds = static_cast<int>(rounds);
  if (auto e = st.ReadInt(first + 4, pr.Number)) return e;
  if (auto e = st.ReadText(first + 5, pr.Watch.State)) return e;
  if (auto e = st.ReadInt(first + 6, pr.Watch.SeenReview)) return e;
  if (auto e = st.ReadInt(first + 7, pr.Watch.SeenLine)) return e;
  return st.ReadInt(first + 8, pr.Watch.SeenComment);
}

void bindWatch(Stmt& st, int64_t taskID, const std::string& repo, const PullRequestWatch& w) {
  st.Bind(1, taskID);
  st.Bind(2, repo);
  st.Bind(3, w.State);
  st.Bind(4, w.SeenReview);
  st.Bind(5, w.SeenLine);
  st.Bind(6, w.SeenComment);
}

}  // namespace

base::Error Storage::PutPullRequest(const base::ContextPtr& ctx, int64_t taskID, const PullRequestRecord& pr) {
  return ErrorOf(run(ctx, kPut, base::Format("put pull request {}", taskID), {}, taskID, pr.Repo, pr.URL, pr.Error,
                     static_cast<int64_t>(pr.Rounds), Now().Value(), pr.Number));
}

base::Result<std::vector<PullRequestRecord>> Storage::GetPullRequests(const base::ContextPtr& ctx, int64_t taskID) {
  auto fail = [taskID](const base::Error& cause) {
    return base::Fail(base::Err("{}: get pull requests {}: {}", ErrDatabase, taskID, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(conn_->Kind() == Dialect::SQLite ? kGet : kGetPg);
  if (!st) return fail(st.error());
  st->Bind(1, taskID);
  std::vector<PullRequestRecord> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    PullRequestRecord pr;
    if (auto e = readRecord(*st, 0, pr)) return fail(e);
    out.push_back(std::move(pr));
  }
  return out;
}

base::Result<std::vector<WatchedPullRequest>> Storage::ListWatchedPullRequests(const base::ContextPtr& ctx) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Err("{}: list watched pull requests: {}", ErrDatabase, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(conn_->Kind() == Dialect::SQLite ? kListWatched : kListWatchedPg);
  if (!st) return fail(st.error());
  std::vector<WatchedPullRequest> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    WatchedPullRequest w;
    w.TaskID = st->Int(0);
    if (auto e = readRecord(*st, 1, w.PR)) return fail(e);
    out.push_back(std::move(w));
  }
  return out;
}

base::Error Storage::SetPullRequestWatch(const base::ContextPtr& ctx, int64_t taskID, const std::string& repo,
                                         const PullRequestWatch& watch) {
  auto fail = [taskID](const base::Error& cause) {
    return base::Err("{}: set pull request watch {}: {}", ErrDatabase, taskID, cause);
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kSetWatch);
  if (!st) return fail(st.error());
  bindWatch(*st, taskID, repo, watch);
  if (st->Step() != kDone) return fail(conn_->LastError());
  return {};
}

base::Result<FollowUp> Storage::GetFollowUp(const base::ContextPtr& ctx, int64_t taskID) {
  const std::string what = base::Format("get follow-up {}", taskID);
  FollowUp out;
  auto rows = run(ctx, kGetFollowUp, what,
                  ReadRow(out, what,
                          [](const Stmt& st, FollowUp& f) {
                            f.Runs = static_cast<int>(st.Int(0));
                            return st.ReadText(1, f.Pending);
                          }),
                  taskID);
  if (!rows) return base::Fail(rows.error());
  return out;
}

base::Error Storage::StartFollowUp(const base::ContextPtr& ctx, int64_t taskID, const std::string& pending,
                                   const std::vector<std::pair<std::string, PullRequestWatch>>& seen) {
  auto fail = [taskID](const base::Error& cause) {
    return base::Err("{}: start follow-up {}: {}", ErrDatabase, taskID, cause);
  };
  {
    std::lock_guard lk(mu_);
    if (auto e = unusable(ctx)) return fail(e);
    if (auto e = conn_->Begin()) return fail(e);
    Tx tx(*conn_);
    std::string stored;
    {
      auto st = conn_->Prepare(conn_->Kind() == Dialect::SQLite ? kGetStatus : kGetStatusLocked);
      if (!st) return fail(st.error());
      st->Bind(1, taskID);
      int rc = st->Step();
      if (rc == kDone) return base::Err("{}: task {}", ErrTaskNotFound, taskID);
      if (rc != kRow) return fail(conn_->LastError());
      if (auto e = st->ReadText(0, stored)) return fail(e);
    }
    if (!model::CanFollowUp(stored, model::StatusApproved)) {
      return base::Err("{}: {} → {} for task {}", ErrInvalidTransition, stored, model::StatusApproved, taskID);
    }
    {
      auto st = conn_->Prepare(kSetStatus);
      if (!st) return fail(st.error());
      st->Bind(1, model::StatusApproved);
      st->Bind(2, Now().Value());
      st->Bind(3, taskID);
      if (st->Step() != kDone) return fail(conn_->LastError());
    }
    {
      auto st = conn_->Prepare(kStartFollowUp);
      if (!st) return fail(st.error());
      st->Bind(1, taskID);
      st->Bind(2, pending);
      if (st->Step() != kDone) return fail(conn_->LastError());
    }
    for (const auto& [repo, watch] : seen) {
      auto st = conn_->Prepare(kSetWatch);
      if (!st) return fail(st.error());
      bindWatch(*st, taskID, repo, watch);
      if (st->Step() != kDone) return fail(conn_->LastError());
    }
    if (auto e = tx.Commit()) return fail(e);
  }
  base::Log("task {}: status {} → {} (замечания из pull request)", taskID, base::Quote(model::StatusSuccess),
            base::Quote(model::StatusApproved));
  return {};
}

base::Error Storage::EndFollowUp(const base::ContextPtr& ctx, int64_t taskID) {
  return ErrorOf(run(ctx, kEndFollowUp, base::Format("end follow-up {}", taskID), {}, taskID));
}

}  // namespace corvantis::storage
