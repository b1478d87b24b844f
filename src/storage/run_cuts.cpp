// Runs cut off before they ended: the clean-stop mark, the cut count, and the recovery of a
// task found "running" at start.
#include "base/format.h"
#include "base/log.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

constexpr char kGetRunCuts[] =
    "SELECT clean_stop, cuts_in_row, resumes, resumed FROM task_run_cuts WHERE task_id = ?";
// Only a claimed task has a run to resume; the WHERE also keeps the upsert unambiguous.
constexpr char kMarkCleanStop[] =
    "INSERT INTO task_run_cuts (task_id, clean_stop) SELECT id, 1 FROM tasks WHERE id = ? AND status = 'running' "
    "ON CONFLICT(task_id) DO UPDATE SET clean_stop = 1";
constexpr char kEndRunCuts[] =
    "UPDATE task_run_cuts SET clean_stop = 0, cuts_in_row = 0, resumed = 0 WHERE task_id = ?";
constexpr char kGetStatus[] = "SELECT status, attempt, lease_until FROM tasks WHERE id = ?";
// PostgreSQL: the row stays locked to the end of the transaction, as BEGIN IMMEDIATE locks the
// whole file on SQLite, so two workers taking over the same cut run cannot both do it.
constexpr char kGetStatusLocked[] = "SELECT status, attempt, lease_until FROM tasks WHERE id = ? FOR UPDATE";
// The lease goes with the cut run: whoever held it can write no more.
constexpr char kSetStatus[] = "UPDATE tasks SET status = ?, updated_at = ?, lease_until = 0 WHERE id = ?";
constexpr char kCloseTraces[] =
    "UPDATE traces SET status = ?1, finished_at = ?2, "
    "output = CASE WHEN output = '' THEN ?3 ELSE output || '\n' || ?3 END "
    "WHERE task_id = ?4 AND status = 'running'";
constexpr char kPutRunCuts[] =
    "INSERT INTO task_run_cuts (task_id, clean_stop, cuts_in_row, resumes, resumed) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(task_id) DO UPDATE SET clean_stop = excluded.clean_stop, cuts_in_row = excluded.cuts_in_row, "
    "resumes = excluded.resumes, resumed = excluded.resumed";

}  // namespace

base::Result<RunCuts> Storage::GetRunCuts(const base::ContextPtr& ctx, int64_t taskID) {
  RunCuts out;
  auto rows = run(
      ctx, kGetRunCuts, base::Format("get run cuts {}", taskID),
      [&](Stmt& st) {
        out.CleanStop = st.Int(0) != 0;
        out.CutsInRow = static_cast<int>(st.Int(1));
        out.Resumes = static_cast<int>(st.Int(2));
        out.Resumed = st.Int(3) != 0;
        return base::Error();
      },
      taskID);
  if (!rows) return base::Fail(rows.error());
  return out;
}

base::Result<bool> Storage::MarkCleanStop(const base::ContextPtr& ctx, int64_t taskID) {
  auto changed = run(ctx, kMarkCleanStop, base::Format("mark clean stop {}", taskID), {}, taskID);
  if (!changed) return base::Fail(changed.error());
  return *changed > 0;
}

base::Error Storage::EndRunCuts(const base::ContextPtr& ctx, int64_t taskID) {
  return ErrorOf(run(ctx, kEndRunCuts, base::Format("end run cuts {}", taskID), {}, taskID));
}

base::Result<int64_t> Storage::RecoverCutRun(const base::ContextPtr& ctx, int64_t taskID, const model::Status& to,
                                             const RunCuts& cuts, const std::string& traceOutput,
                                             const SQLiteTime& at, const Lease* expired) {
  auto fail = [taskID](const base::Error& cause) {
    return base::Fail(base::Err("{}: recover task {}: {}", ErrDatabase, taskID, cause));
  };
  int64_t closed = 0;
  std::string stored;
  {
    std::lock_guard lk(mu_);
    if (auto e = unusable(ctx)) return fail(e);
    if (auto e = conn_->Begin()) return fail(e);
    // Every way out of the block below that is not the commit rolls the transaction back.
    Tx tx(*conn_);

    {
      auto st = conn_->Prepare(conn_->Kind() == Dialect::SQLite ? kGetStatus : kGetStatusLocked);
      if (!st) return fail(st.error());
      st->Bind(1, taskID);
      int rc = st->Step();
      if (rc == kDone) return base::Fail(base::Err("{}: task {}", ErrTaskNotFound, taskID));
      if (rc != kRow) return fail(conn_->LastError());
      if (auto e = st->ReadText(0, stored)) return fail(e);
      // A takeover: only the claim seen expired, and only while it still is.
      if (expired && stored == model::StatusRunning && (st->Int(1) != expired->Attempt || st->Int(2) >= NowMillis())) {
        return base::Fail(base::Err("{}: task {} attempt {}", ErrLeaseLost, taskID, expired->Attempt));
      }
    }
    // Only a task left "running" by a run of an earlier process is taken up here; the way back
    // to "approved" is open to this recovery alone.
    if (stored != model::StatusRunning || !(model::CanTransition(stored, to) || model::CanResume(stored, to))) {
      return base::Fail(base::Err("{}: {} → {} for task {}", ErrInvalidTransition, stored, to, taskID));
    }
    {
      auto st = conn_->Prepare(kSetStatus);
      if (!st) return fail(st.error());
      st->Bind(1, to);
      st->Bind(2, at.Value());
      st->Bind(3, taskID);
      if (st->Step() != kDone) return fail(conn_->LastError());
    }
    {
      auto st = conn_->Prepare(kCloseTraces);
      if (!st) return fail(st.error());
      st->Bind(1, model::TraceFailed);
      st->Bind(2, at.Value());
      st->Bind(3, traceOutput);
      st->Bind(4, taskID);
      if (st->Step() != kDone) return fail(conn_->LastError());
      closed = conn_->Changes();
    }
    {
      auto st = conn_->Prepare(kPutRunCuts);
      if (!st) return fail(st.error());
      st->Bind(1, taskID);
      st->Bind(2, static_cast<int64_t>(cuts.CleanStop));
      st->Bind(3, static_cast<int64_t>(cuts.CutsInRow));
      st->Bind(4, static_cast<int64_t>(cuts.Resumes));
      st->Bind(5, static_cast<int64_t>(cuts.Resumed));
      if (st->Step() != kDone) return fail(conn_->LastError());
    }
    if (auto e = tx.Commit()) return fail(e);
  }
  base::Log("task {}: status {} → {}", taskID, base::Quote(stored), base::Quote(to));
  return closed;
}

}  // namespace corvantis::storage
