#include "base/format.h"
#include "base/log.h"
#include "storage/statement.h"
#include "storage/task_row.h"

namespace corvantis::storage {

namespace {

#define TASK_COLUMNS "SELECT " CORVANTIS_TASK_COLUMNS " FROM tasks"

constexpr char kInsertTask[] =
    "INSERT INTO tasks (chat_id, title, goal, repo, repos, why, ac, steps, task_tag, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
constexpr char kGetTask[] = TASK_COLUMNS " WHERE id = ?";
constexpr char kGetStatus[] = "SELECT status FROM tasks WHERE id = ?";
#define UPDATE_TASK \
  "UPDATE tasks SET title = ?, goal = ?, repo = ?, repos = ?, why = ?, ac = ?, steps = ?, status = ?, updated_at = ? "
// Only over the status the transition was checked against: another connection (another worker
// of a team) may have changed it since the read.
constexpr char kUpdateTask[] = UPDATE_TASK "WHERE id = ? AND status = ?";
// A run's write: only while its claim is the task's latest and its lease has not run out.
constexpr char kUpdateTaskLeased[] =
    UPDATE_TASK "WHERE id = ? AND status = ? AND owner = ? AND attempt = ? AND lease_until >= ?";
// Status reads before a write retried this often when other writers keep changing the status.
constexpr int kUpdateTries = 5;
// Ties on updated_at (same second) go to the task created last.
constexpr char kActiveTask[] = TASK_COLUMNS
    " WHERE chat_id = ? AND status NOT IN ('success', 'cancelled', 'aborted', 'closed')"
    " ORDER BY updated_at DESC, id DESC LIMIT 1";
// A task being talked over comes before one that only waits for or runs in the worker, whatever
// changed last: a run's status change never takes the dialogue away from the task being discussed.
constexpr char kDialogueTask[] = TASK_COLUMNS
    " WHERE chat_id = ? AND status NOT IN ('success', 'cancelled', 'aborted', 'closed')"
    " ORDER BY status IN ('draft', 'collecting', 'ready') DESC, updated_at DESC, id DESC LIMIT 1";
constexpr char kDeleteTask[] = "DELETE FROM tasks WHERE id = ?";

#define LIST_TAIL " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?"
constexpr char kListAll[] = TASK_COLUMNS " WHERE 1=1" LIST_TAIL;
constexpr char kListChat[] = TASK_COLUMNS " WHERE 1=1 AND chat_id = ?" LIST_TAIL;
constexpr char kListStatus[] = TASK_COLUMNS " WHERE 1=1 AND status = ?" LIST_TAIL;
constexpr char kListChatStatus[] = TASK_COLUMNS " WHERE 1=1 AND chat_id = ? AND status = ?" LIST_TAIL;

}  // namespace

base::Error ReadTaskRow(const Stmt& st, Task& t) {
  std::string repos, steps;
  if (auto e = st.ReadInt(0, t.ID)) return e;
  if (auto e = st.ReadText(1, t.ChatID)) return e;
  if (auto e = st.ReadText(2, t.Title)) return e;
  if (auto e = st.ReadText(3, t.Goal)) return e;
  if (auto e = st.ReadText(4, t.Repo)) return e;
  if (auto e = st.ReadText(5, repos)) return e;
  if (auto e = st.ReadText(6, t.Why)) return e;
  if (auto e = st.ReadText(7, t.AC)) return e;
  if (auto e = st.ReadText(8, steps)) return e;
  if (auto e = st.ReadText(9, t.TaskTag)) return e;
  if (auto e = st.ReadText(10, t.Status)) return e;
  if (auto e = t.CreatedAt.Scan(st.Value(11))) return e;
  if (auto e = t.UpdatedAt.Scan(st.Value(12))) return e;
  t.SetReposFromDB(repos);
  t.SetStepsFromDB(steps);
  return {};
}

base::Result<int64_t> Storage::CreateTask(const base::ContextPtr& ctx, Task& t) {
  if (t.TaskTag.empty()) t.TaskTag = NewTaskTag();
  const SQLiteTime now = Now();
  int64_t id = 0;
  auto rows = run(ctx, kInsertTask, "create task", [&](Stmt& st) { return st.ReadInt(0, id); }, t.ChatID, t.Title,
                  t.Goal, t.Repo, t.ReposJoined(), t.Why, t.AC, t.StepsJoined(), t.TaskTag, model::StatusDraft,
                  now.Value(), now.Value());
  if (!rows) return base::Fail(rows.error());
  if (*rows == 0) return base::Fail(DBErr("create task", base::Error::New("no id returned")));
  t.ID = id;
  t.Status = model::StatusDraft;
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return t.ID;
}

base::Result<Task> Storage::GetTask(const base::ContextPtr& ctx, int64_t id) {
  const std::string what = base::Format("get task {}", id);
  Task t;
  auto rows = run(ctx, kGetTask, what, ReadRow(t, what, ReadTaskRow), id);
  if (!rows) return base::Fail(rows.error());
  if (*rows == 0) return base::Fail(base::Err("{}: task {}", ErrTaskNotFound, id));
  return t;
}

base::Error Storage::UpdateTask(const base::ContextPtr& ctx, Task& t) { return updateTask(ctx, t, nullptr); }

base::Error Storage::UpdateTaskLeased(const base::ContextPtr& ctx, Task& t, const Lease& lease) {
  return updateTask(ctx, t, &lease);
}

base::Error Storage::updateTask(const base::ContextPtr& ctx, Task& t, const Lease* lease) {
  const std::string repos = t.ReposJoined();
  const std::string steps = t.StepsJoined();
  std::string stored;
  SQLiteTime now;
  const model::Status wanted = t.Status;
  {
    // Both statements run under one hold of the connection, so no other writer of this store
    // can slip a status change between the check and the write; a writer on another connection
    // makes the write find no row, and the check is made again on the new status.
    std::lock_guard lk(mu_);
    if (auto e = unusable(ctx)) return base::Err("{}: get status {}: {}", ErrDatabase, t.ID, e);
    for (int attempt = 1;; ++attempt) {
      std::string before = stored;
      {
        auto st = conn_->Prepare(kGetStatus);
        if (!st) return base::Err("{}: get status {}: {}", ErrDatabase, t.ID, st.error());
        st->Bind(1, t.ID);
        int rc = st->Step();
        if (rc == kDone) return base::Err("{}: task {}", ErrTaskNotFound, t.ID);
        if (rc != kRow) return base::Err("{}: get status {}: {}", ErrDatabase, t.ID, conn_->LastError());
        if (auto e = st->ReadText(0, stored)) return base::Err("{}: get status {}: {}", ErrDatabase, t.ID, e);
      }
      // The status unchanged since a write that found no row: the lease is what failed it.
      if (lease && attempt > 1 && stored == before) {
        return base::Err("{}: task {} attempt {}", ErrLeaseLost, t.ID, lease->Attempt);
      }
      t.Status = wanted.empty() ? stored : wanted;
      if (t.Status != stored && !model::CanTransition(stored, t.Status)) {
        return base::Err("{}: {} → {} for task {}", ErrInvalidTransition, stored, t.Status, t.ID);
      }
      now = Now();
      auto st = conn_->Prepare(lease ? kUpdateTaskLeased : kUpdateTask);
      if (!st) return base::Err("{}: update task {}: {}", ErrDatabase, t.ID, st.error());
      st->Bind(1, t.Title);
      st->Bind(2, t.Goal);
      st->Bind(3, t.Repo);
      st->Bind(4, repos);
      st->Bind(5, t.Why);
      st->Bind(6, t.AC);
      st->Bind(7, steps);
      st->Bind(8, t.Status);
      st->Bind(9, now.Value());
      st->Bind(10, t.ID);
      st->Bind(11, stored);
      if (lease) {
        st->Bind(12, lease->Owner);
        st->Bind(13, lease->Attempt);
        st->Bind(14, NowMillis());
      }
      if (st->Step() != kDone) {
        return base::Err("{}: update task {}: {}", ErrDatabase, t.ID, conn_->LastError());
      }
      if (conn_->Changes() > 0) break;
      if (attempt == kUpdateTries) {
        if (lease) return base::Err("{}: task {} attempt {}", ErrLeaseLost, t.ID, lease->Attempt);
        return base::Err("{}: update task {}: status keeps changing", ErrDatabase, t.ID);
      }
    }
  }
  // Logged outside the connection's lock: a log sink may itself be slow or call back into the store.
  if (t.Status != stored) base::Log("task {}: status {} → {}", t.ID, base::Quote(stored), base::Quote(t.Status));
  t.UpdatedAt = now;
  return {};
}

base::Result<Task> Storage::GetActiveTaskByChatID(const base::ContextPtr& ctx, const std::string& chatID) {
  const std::string what = base::Format("get active task {}", chatID);
  Task t;
  auto rows = run(ctx, kActiveTask, what, ReadRow(t, what, ReadTaskRow), chatID);
  if (!rows) return base::Fail(rows.error());
  if (*rows == 0) return base::Fail(base::Err("{}: no active task for chat {}", ErrTaskNotFound, chatID));
  return t;
}

base::Result<Task> Storage::GetDialogueTaskByChatID(const base::ContextPtr& ctx, const std::string& chatID) {
  const std::string what = base::Format("get dialogue task {}", chatID);
  Task t;
  auto rows = run(ctx, kDialogueTask, what, ReadRow(t, what, ReadTaskRow), chatID);
  if (!rows) return base::Fail(rows.error());
  if (*rows == 0) return base::Fail(base::Err("{}: no active task for chat {}", ErrTaskNotFound, chatID));
  return t;
}

base::Result<std::vector<Task>> Storage::ListTasks(const base::ContextPtr& ctx, const TaskFilter& f) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Err("{}: list tasks: {}", ErrDatabase, cause)); };
  const char* sql = f.ChatID.empty() ? (f.Status.empty() ? kListAll : kListStatus)
                                     : (f.Status.empty() ? kListChat : kListChatStatus);
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  if (!f.ChatID.empty()) st->Bind(i++, f.ChatID);
  if (!f.Status.empty()) st->Bind(i++, f.Status);
  st->Bind(i++, static_cast<int64_t>(f.Limit > 0 ? f.Limit : 50));
  st->Bind(i++, static_cast<int64_t>(f.Offset));
  std::vector<Task> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    Task t;
    if (auto e = ReadTaskRow(*st, t)) return base::Fail(base::Err("{}: scan task: {}", ErrDatabase, e));
    out.push_back(std::move(t));
  }
  return out;
}

base::Error Storage::DeleteTask(const base::ContextPtr& ctx, int64_t id) {
  auto changed = run(ctx, kDeleteTask, base::Format("delete task {}", id), {}, id);
  if (!changed) return changed.error();
  if (*changed == 0) return base::Err("{}: task {}", ErrTaskNotFound, id);
  return {};
}

}  // namespace corvantis::storage
