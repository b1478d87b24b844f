// The outbox: messages for task owners, written by whichever process ran the task and sent by the one that can reach
// the owner's chat.
#include "base/format.h"
#include "storage/conn.h"
#include "storage/storage.h"

namespace corvantis::storage {

namespace {

constexpr char kEnqueue[] =
    "INSERT INTO outbox (task_id, chat_id, text, "
    "created_at) VALUES (?, ?, ?, ?) RETURNING id";
constexpr char kPending[] =
    "SELECT id, task_id, chat_id, text, created_at FROM outbox WHERE sent_at "
    "IS NULL AND id > ? ORDER BY id LIMIT ?";
constexpr char kMarkSent[] = "UPDATE outbox SET sent_at = ? WHERE id = ? AND sent_at IS NULL";
constexpr int kDefaultPending = 50;

}  // namespace

base::Result<int64_t> Storage::EnqueueOutbox(const base::ContextPtr& ctx, OutboxMsg& m) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Err("{}: enqueue outbox: {}", ErrDatabase, cause));
  };
  const SQLiteTime now = Now();
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kEnqueue);
  if (!st) return fail(st.error());
  st->Bind(1, m.TaskID);
  st->Bind(2, m.ChatID);
  st->Bind(3, m.Text);
  st->Bind(4, now.Value());
  if (st->Step() != kRow) return fail(conn_->LastError());
  m.ID = st->Int(0);
  m.CreatedAt = now;
  return m.ID;
}

base::Result<std::vector<OutboxMsg>> Storage::PendingOutbox(const base::ContextPtr& ctx, int64_t afterID, int limit) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Err("{}: pending outbox: {}", ErrDatabase, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kPending);
  if (!st) return fail(st.error());
  st->Bind(1, afterID);
  st->Bind(2, static_cast<int64_t>(limit > 0 ? limit : kDefaultPending));
  std::vector<OutboxMsg> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    OutboxMsg m;
    base::Error e = st->ReadInt(0, m.ID);
    if (!e) e = st->ReadInt(1, m.TaskID);
    if (!e) e = st->ReadText(2, m.ChatID);
    if (!e) e = st->ReadText(3, m.Text);
    if (!e) e = m.CreatedAt.Scan(st->Value(4));
    if (e) return fail(e);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<bool> Storage::MarkOutboxSent(const base::ContextPtr& ctx, int64_t id) {
  auto fail = [id](const base::Error& cause) {
    return base::Fail(base::Err("{}: mark outbox {} sent: {}", ErrDatabase, id, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kMarkSent);
  if (!st) return fail(st.error());
  st->Bind(1, Now().Value());
  st->Bind(2, id);
  if (st->Step() != kDone) return fail(conn_->LastError());
  return conn_->Changes() > 0;
}

}  // namespace corvantis::storage
