// The pull requests opened for a task's repositories.
#include "base/format.h"
#include "storage/conn.h"
#include "storage/storage.h"

namespace corvantis::storage {

namespace {

constexpr char kPut[] =
    "INSERT INTO task_pull_requests (task_id, repo, url, error, rounds, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(task_id, repo) DO UPDATE SET url = CASE WHEN ?3 = '' THEN task_pull_requests.url ELSE ?3 END, error = ?4, "
    "rounds = ?5, updated_at = ?6";
// First stored first: SQLite keeps a row's rowid through the upsert, PostgreSQL its seq.
constexpr char kGet[] = "SELECT repo, url, error, rounds FROM task_pull_requests WHERE task_id = ? ORDER BY rowid";
constexpr char kGetPg[] = "SELECT repo, url, error, rounds FROM task_pull_requests WHERE task_id = ? ORDER BY seq";

}  // namespace

base::Error Storage::PutPullRequest(const base::ContextPtr& ctx, int64_t taskID, const PullRequestRecord& pr) {
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: put pull request {}: {}", ErrDatabase, taskID, e);
  auto st = conn_->Prepare(kPut);
  if (!st) return base::Err("{}: put pull request {}: {}", ErrDatabase, taskID, st.error());
  st->Bind(1, taskID);
  st->Bind(2, pr.Repo);
  st->Bind(3, pr.URL);
  st->Bind(4, pr.Error);
  st->Bind(5, static_cast<int64_t>(pr.Rounds));
  st->Bind(6, Now().Value());
  if (st->Step() != kDone) {
    return base::Err("{}: put pull request {}: {}", ErrDatabase, taskID, conn_->LastError());
  }
  return {};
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
    if (auto e = st->ReadText(0, pr.Repo)) return fail(e);
    if (auto e = st->ReadText(1, pr.URL)) return fail(e);
    if (auto e = st->ReadText(2, pr.Error)) return fail(e);
    int64_t rounds = 0;
    if (auto e = st->ReadInt(3, rounds)) return fail(e);
    pr.Rounds = static_cast<int>(rounds);
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace corvantis::storage
