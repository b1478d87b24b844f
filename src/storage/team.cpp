// What workers sharing one store keep there besides their claims: the repositories their runs
// hold, and a row per worker for "/status".
#include <algorithm>

#include "base/format.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

// Taken when free, already this claim's, or held by a claim that no longer holds its task (the
// task ended, was taken over, or its lease ran out).
constexpr char kLockRepo[] =
    "INSERT INTO repo_locks (repo, task_id, attempt) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (repo) DO UPDATE SET task_id = excluded.task_id, attempt = excluded.attempt "
    "WHERE (repo_locks.task_id = excluded.task_id AND repo_locks.attempt = excluded.attempt) "
    "OR NOT EXISTS (SELECT 1 FROM tasks t WHERE t.id = repo_locks.task_id AND t.attempt = repo_locks.attempt "
    "AND t.status = 'running' AND t.lease_until >= ?4)";
// Run only after a refused lock, to tell the caller which claim has the repository.
constexpr char kRepoHolder[] = "SELECT task_id, attempt FROM repo_locks WHERE repo = ?";
// Matches the attempt as well as the task: if attempt 2 has taken over a lock, a late unlock by
// attempt 1 leaves that row alone.
constexpr char kUnlockRepos[] = "DELETE FROM repo_locks WHERE task_id = ? AND attempt = ?";

// The owner is the key: a worker's first report inserts its row, and later ones overwrite it in
// place, so repeated reports never pile up rows.
constexpr char kPutWorker[] =
    "INSERT INTO workers (owner, name, host, pid, slots, running, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (owner) DO UPDATE SET name = excluded.name, host = excluded.host, pid = excluded.pid, "
    "slots = excluded.slots, running = excluded.running, seen_at = excluded.seen_at";
constexpr char kListWorkers[] =
    "SELECT owner, name, host, pid, slots, running, seen_at FROM workers ORDER BY name, owner";
constexpr char kDeleteWorker[] = "DELETE FROM workers WHERE owner = ?";

}  // namespace

// All or nothing: an empty optional means every repository is now locked for this claim, a filled
// one names the first repository refused and its holder, and an error means the database failed.
// Callers must tell the last two apart, since being refused is a normal result.
base::Result<std::optional<RepoLock>> Storage::LockRepos(const base::ContextPtr& ctx, const Lease& lease,
                                                         std::vector<std::string> repos) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Err("{}: lock repositories of task {}: {}", ErrDatabase, lease.TaskID, cause));
  };
  // One order for every taker, so two takers never wait on each other's rows.
  std::sort(repos.begin(), repos.end());
  // unique drops only neighbouring duplicates, so it depends on the sort above: b, a, b becomes a,
  // b.
  repos.erase(std::unique(repos.begin(), repos.end()), repos.end());
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  if (auto e = conn_->Begin()) return fail(e);
  // Declared after the lock guard and so destroyed before it: on an early return the transaction
  // ends while the connection is still held.
  Tx tx(*conn_);
  // One reading for the whole call, so every holder's lease is judged against the same moment.
  const int64_t now = NowMillis();
  for (const auto& repo : repos) {
    {
      // The inner block ends this statement before the holder query is prepared or the transaction
      // commits.
      auto st = conn_->Prepare(kLockRepo);
      if (!st) return fail(st.error());
      st->Bind(1, repo);
      st->Bind(2, lease.TaskID);
      st->Bind(3, lease.Attempt);
      st->Bind(4, now);
      if (st->Step() != kDone) return fail(conn_->LastError());
    }
    // A conflict whose WHERE is false is no error in SQLite: the step still finishes, and only the
    // zero change count shows the refusal.
    if (conn_->Changes() > 0) continue;
    // Held: nothing of this call stays (the transaction rolls back).
    auto st = conn_->Prepare(kRepoHolder);
    if (!st) return fail(st.error());
    st->Bind(1, repo);
    // Starts with the repository alone, so the refusal is reported even if the holder query gives
    // no row.
    RepoLock held{repo};
    if (st->Step() == kRow) {
      held.TaskID = st->Int(0);
      held.Attempt = st->Int(1);
    }
    return std::optional<RepoLock>(held);
  }
  // Reached only when no repository was refused; an empty list gets here too and counts as locked.
  if (auto e = tx.Commit()) return fail(e);
  return std::optional<RepoLock>();
}

// Drops every lock of this claim at once, whichever repositories they are for.
base::Error Storage::UnlockRepos(const base::ContextPtr& ctx, const Lease& lease) {
  return ErrorOf(run(ctx, kUnlockRepos, base::Format("unlock repositories of task {}", lease.TaskID), {}, lease.TaskID,
                     lease.Attempt));
}

base::Error Storage::PutWorker(const base::ContextPtr& ctx, const WorkerInfo& w) {
  return ErrorOf(run(ctx, kPutWorker, base::Format("put worker {}", w.Name), {}, w.Owner, w.Name, w.Host, w.Pid,
                     static_cast<int64_t>(w.Slots), static_cast<int64_t>(w.Running), w.SeenAtMs));
}

base::Result<std::vector<WorkerInfo>> Storage::ListWorkers(const base::ContextPtr& ctx) {
  std::vector<WorkerInfo> out;
  auto rows = run(ctx, kListWorkers, "list workers", AppendRows(out, "list workers", [](const Stmt& st, WorkerInfo& w) {
                    // The text reads stop at the first error, which the callback returns; the
                    // integer reads below run regardless and report none.
                    base::Error e = st.ReadText(0, w.Owner);
                    if (!e) e = st.ReadText(1, w.Name);
                    if (!e) e = st.ReadText(2, w.Host);
                    w.Pid = st.Int(3);
                    w.Slots = static_cast<int>(st.Int(4));
                    w.Running = static_cast<int>(st.Int(5));
                    w.SeenAtMs = st.Int(6);
                    return e;
                  }));
  if (!rows) return base::Fail(rows.error());
  return out;
}

base::Error Storage::DeleteWorker(const base::ContextPtr& ctx, const std::string& owner) {
  return ErrorOf(run(ctx, kDeleteWorker, "delete worker", {}, owner));
}

}  // namespace corvantis::storage
