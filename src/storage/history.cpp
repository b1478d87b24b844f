/*
 * Appends, reads and clears a task's dialogue entries in task_history. Each operation hands one
 * statement to run, with the values in the order of its placeholders and, where rows come back, a
 * callback that fills the result. The callbacks read columns by position, so a SELECT list and its
 * reader have to change together.
 */
#include "base/format.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

constexpr char kAppendHistory[] = "INSERT INTO task_history (task_id, role, content, created_at) VALUES (?, ?, ?, ?)";
// Sorted by id, not created_at: entries stored at the same instant still come back in a fixed
// order.
constexpr char kGetHistory[] = "SELECT role, content, created_at FROM task_history WHERE task_id = ? ORDER BY id ASC";
constexpr char kClearHistory[] = "DELETE FROM task_history WHERE task_id = ?";
constexpr char kHistoryEntry[] = "SELECT task_id, role, content, created_at FROM task_history WHERE id = ?";

}  // namespace

base::Error Storage::AppendHistory(const base::ContextPtr& ctx, int64_t taskID, const std::string& role,
                                   const std::string& content) {
  return ErrorOf(run(ctx, kAppendHistory, "append history", {}, taskID, role, content, Now().Value()));
}

base::Result<std::vector<HistoryMsg>> Storage::GetHistory(const base::ContextPtr& ctx, int64_t taskID) {
  // Stays empty when nothing matches, so a task without entries and an unknown task both give an
  // empty list, not an error.
  std::vector<HistoryMsg> out;
  auto done = run(ctx, kGetHistory, "get history", AppendRows(out, "scan history", [](const Stmt& st, HistoryMsg& m) {
                    // Each later column is read only while e is empty, so the first failure is the
                    // one returned.
                    base::Error e = st.ReadText(0, m.Role);
                    if (!e) e = st.ReadText(1, m.Content);
                    if (!e) e = m.CreatedAt.Scan(st.Value(2));
                    return e;
                  }),
                  taskID);
  if (!done) return base::Fail(done.error());
  return out;
}

base::Result<std::pair<int64_t, HistoryMsg>> Storage::GetHistoryEntry(const base::ContextPtr& ctx, int64_t id) {
  const std::string what = base::Format("get history entry {}", id);
  std::pair<int64_t, HistoryMsg> out;
  auto rows = run(ctx, kHistoryEntry, what,
                  ReadRow(out, what,
                          [](const Stmt& st, std::pair<int64_t, HistoryMsg>& e) {
                            base::Error err = st.ReadInt(0, e.first);
                            if (!err) err = st.ReadText(1, e.second.Role);
                            if (!err) err = st.ReadText(2, e.second.Content);
                            if (!err) err = e.second.CreatedAt.Scan(st.Value(3));
                            return err;
                          }),
                  id);
  if (!rows) return base::Fail(rows.error());
  // Unlike GetHistory, a lookup that matches no row is an error here, and it wraps ErrTaskNotFound
  // even though the missing thing is an entry.
  if (*rows == 0) return base::Fail(base::Err("{}: history entry {}", ErrTaskNotFound, id));
  return out;
}

base::Error Storage::ClearHistory(const base::ContextPtr& ctx, int64_t taskID) {
  return ErrorOf(run(ctx, kClearHistory, "clear history", {}, taskID));
}

}  // namespace corvantis::storage
