// The outbox: messages for task owners, written by whichever process ran the task and sent by the one that can reach
// the owner's chat.
#include "base/format.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

// RETURNING hands back the new row's id from the insert itself, so no second query is needed.
constexpr char kEnqueue[] =
    "INSERT INTO outbox (task_id, chat_id, text, "
    "created_at) VALUES (?, ?, ?, ?) RETURNING id";
// The id bound works as a cursor: passing the last id seen moves on past messages that are still
// unsent.
constexpr char kPending[] =
    "SELECT id, task_id, chat_id, text, created_at FROM outbox WHERE sent_at "
    "IS NULL AND id > ? ORDER BY id LIMIT ?";
// The check on sent_at keeps the first sending time: marking a message again changes no row.
constexpr char kMarkSent[] = "UPDATE outbox SET sent_at = ? WHERE id = ? AND sent_at IS NULL";
constexpr int kDefaultPending = 50;

}  // namespace

base::Result<int64_t> Storage::EnqueueOutbox(const base::ContextPtr& ctx, OutboxMsg& m) {
  // Read once, so the stored row and m.CreatedAt carry the same time.
  const SQLiteTime now = Now();
  int64_t id = 0;
  auto done = run(ctx, kEnqueue, "enqueue outbox", [&](Stmt& st) { return st.ReadInt(0, id); }, m.TaskID, m.ChatID,
                  m.Text, now.Value());
  if (!done) return base::Fail(done.error());
  // Without this check, a statement that gave no row would be reported as a success with id 0. m
  // is changed only after both checks, so a failed call leaves it as it was.
  if (*done == 0) return base::Fail(DBErr("enqueue outbox", base::Error::New("no id returned")));
  m.ID = id;
  m.CreatedAt = now;
  return m.ID;
}

base::Result<std::vector<OutboxMsg>> Storage::PendingOutbox(const base::ContextPtr& ctx, int64_t afterID, int limit) {
  std::vector<OutboxMsg> out;
  auto done = run(ctx, kPending, "pending outbox", AppendRows(out, "pending outbox", [](const Stmt& st, OutboxMsg& m) {
                    // The column numbers follow the SELECT list of kPending.
                    base::Error e = st.ReadInt(0, m.ID);
                    if (!e) e = st.ReadInt(1, m.TaskID);
                    if (!e) e = st.ReadText(2, m.ChatID);
                    if (!e) e = st.ReadText(3, m.Text);
                    if (!e) e = m.CreatedAt.Scan(st.Value(4));
                    return e;
                  }),
                  afterID, static_cast<int64_t>(limit > 0 ? limit : kDefaultPending));
  if (!done) return base::Fail(done.error());
  return out;
}

base::Result<bool> Storage::MarkOutboxSent(const base::ContextPtr& ctx, int64_t id) {
  auto changed = run(ctx, kMarkSent, base::Format("mark outbox {} sent", id), {}, Now().Value(), id);
  if (!changed) return base::Fail(changed.error());
  // True only for the call that marked the message; an unknown id and one already marked both give
  // false, not an error.
  return *changed > 0;
}

}  // namespace corvantis::storage
