#include "base/format.h"
#include "storage/conn.h"
#include "storage/storage.h"

namespace corvantis::storage {

namespace {

constexpr char kAppendHistory[] = "INSERT INTO task_history (task_id, role, content, created_at) VALUES (?, ?, ?, ?)";
constexpr char kGetHistory[] = "SELECT role, content, created_at FROM task_history WHERE task_id = ? ORDER BY id ASC";
constexpr char kClearHistory[] = "DELETE FROM task_history WHERE task_id = ?";
constexpr char kHistoryEntry[] = "SELECT task_id, role, content, created_at FROM task_history WHERE id = ?";

}  // namespace

base::Error Storage::AppendHistory(const base::ContextPtr& ctx, int64_t taskID, const std::string& role,
                                   const std::string& content) {
  const SQLiteTime now = Now();
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: append history: {}", ErrDatabase, e);
  auto st = conn_->Prepare(kAppendHistory);
  if (!st) return base::Err("{}: append history: {}", ErrDatabase, st.error());
  st->Bind(1, taskID);
  st->Bind(2, role);
  st->Bind(3, content);
  st->Bind(4, now.Value());
  if (st->Step() != kDone) return base::Err("{}: append history: {}", ErrDatabase, conn_->LastError());
  return {};
}

base::Result<std::vector<HistoryMsg>> Storage::GetHistory(const base::ContextPtr& ctx, int64_t taskID) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Err("{}: get history: {}", ErrDatabase, cause)); };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kGetHistory);
  if (!st) return fail(st.error());
  st->Bind(1, taskID);
  std::vector<HistoryMsg> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    HistoryMsg m;
    base::Error e = st->ReadText(0, m.Role);
    if (!e) e = st->ReadText(1, m.Content);
    if (!e) e = m.CreatedAt.Scan(st->Value(2));
    if (e) return base::Fail(base::Err("{}: scan history: {}", ErrDatabase, e));
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::pair<int64_t, HistoryMsg>> Storage::GetHistoryEntry(const base::ContextPtr& ctx, int64_t id) {
  auto fail = [id](const base::Error& cause) {
    return base::Fail(base::Err("{}: get history entry {}: {}", ErrDatabase, id, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kHistoryEntry);
  if (!st) return fail(st.error());
  st->Bind(1, id);
  int rc = st->Step();
  if (rc == kDone) return base::Fail(base::Err("{}: history entry {}", ErrTaskNotFound, id));
  if (rc != kRow) return fail(conn_->LastError());
  std::pair<int64_t, HistoryMsg> out;
  base::Error e = st->ReadInt(0, out.first);
  if (!e) e = st->ReadText(1, out.second.Role);
  if (!e) e = st->ReadText(2, out.second.Content);
  if (!e) e = out.second.CreatedAt.Scan(st->Value(3));
  if (e) return fail(e);
  return out;
}

base::Error Storage::ClearHistory(const base::ContextPtr& ctx, int64_t taskID) {
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: clear history: {}", ErrDatabase, e);
  auto st = conn_->Prepare(kClearHistory);
  if (!st) return base::Err("{}: clear history: {}", ErrDatabase, st.error());
  st->Bind(1, taskID);
  if (st->Step() != kDone) return base::Err("{}: clear history: {}", ErrDatabase, conn_->LastError());
  return {};
}

}  // namespace corvantis::storage
