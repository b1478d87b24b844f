// Work shared by several workers on one store: claiming an approved task, and the lease the
// claim holds until its run ends.
#include <chrono>

#include "base/format.h"
#include "storage/conn.h"
#include "storage/storage.h"
#include "storage/task_row.h"

namespace corvantis::storage {

namespace {

// The approved task changed last. On PostgreSQL a row another worker is claiming is skipped
// rather than waited for; on SQLite the claim runs inside BEGIN IMMEDIATE, which has the store
// to itself. The outer status test keeps a row changed between the pick and the update out.
#define CLAIM_SQL(LOCK)                                                                                    \
  "UPDATE tasks SET status = 'running', owner = ?1, attempt = attempt + 1, lease_until = ?2, updated_at = ?3 " \
  "WHERE status = 'approved' AND id = (SELECT id FROM tasks WHERE status = 'approved' "                    \
  "ORDER BY updated_at DESC, id DESC LIMIT 1" LOCK ") RETURNING " CORVANTIS_TASK_COLUMNS ", attempt"
// Two constants instead of text built at run time, because Prepare takes the address of the SQL as
// its cache key.
constexpr char kClaimSQLite[] = CLAIM_SQL("");
constexpr char kClaimPostgres[] = CLAIM_SQL(" FOR UPDATE SKIP LOCKED");

// Owner and attempt together name one claim: once a task has been claimed again, the older attempt
// matches no row. The time bound meets that of kExpired without overlap: with lease_until 1000, a
// renewal at 1000 succeeds, while at 1001 it fails and the row counts as expired.
constexpr char kRenew[] =
    "UPDATE tasks SET lease_until = ? WHERE id = ? AND owner = ? AND attempt = ? AND status = 'running' "
    "AND lease_until >= ?";
constexpr char kExpired[] =
    "SELECT " CORVANTIS_TASK_COLUMNS ", owner, attempt FROM tasks WHERE status = 'running' AND lease_until < ? "
    "ORDER BY id LIMIT ?";

}  // namespace

// Wall-clock time, because the value is stored and compared by other workers; a steady clock has
// no start they share.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty optional without an error means that no approved task could be taken.
base::Result<std::optional<Claim>> Storage::ClaimTask(const base::ContextPtr& ctx, const std::string& owner,
                                                      std::chrono::milliseconds lease) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Err("{}: claim task: {}", ErrDatabase, cause)); };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  const bool sqlite = conn_->Kind() == Dialect::SQLite;
  if (sqlite) {
    if (auto e = conn_->Begin()) return fail(e);
  }
  // Set up only after Begin succeeded, so a failed Begin is not rolled back. It is declared before
  // the statement, so an early return resets the statement first and rolls back second. On
  // PostgreSQL it stays empty: the single UPDATE commits by itself.
  std::optional<Tx> tx;
  if (sqlite) tx.emplace(*conn_);
  std::optional<Claim> out;
  {
    auto st = conn_->Prepare(sqlite ? kClaimSQLite : kClaimPostgres);
    if (!st) return fail(st.error());
    const int64_t now = NowMillis();
    st->Bind(1, owner);
    st->Bind(2, now + lease.count());
    st->Bind(3, Now().Value());
    int rc = st->Step();
    if (rc == kRow) {
      Claim c;
      if (auto e = ReadTaskRow(*st, c.Task)) return fail(e);
      // Column 13 follows the task columns 0 to 12. RETURNING reads the row after the update, so a
      // stored attempt of 0 arrives here as 1.
      c.Lease = {c.Task.ID, owner, st->Int(13), now + lease.count()};
      out = std::move(c);
      // The update matches at most one id, so this second step must end the statement. When
      // nothing matched, the first step already gave kDone.
      rc = st->Step();
    }
    if (rc != kDone) return fail(conn_->LastError());
  }
  if (tx) {
    if (auto e = tx->Commit()) return fail(e);
  }
  return out;
}

base::Error Storage::RenewLease(const base::ContextPtr& ctx, Lease& lease, std::chrono::milliseconds length) {
  auto fail = [&](const base::Error& cause) {
    return base::Err("{}: renew lease of task {}: {}", ErrDatabase, lease.TaskID, cause);
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kRenew);
  if (!st) return fail(st.error());
  const int64_t now = NowMillis();
  st->Bind(1, now + length.count());
  st->Bind(2, lease.TaskID);
  st->Bind(3, lease.Owner);
  st->Bind(4, lease.Attempt);
  st->Bind(5, now);
  if (st->Step() != kDone) return fail(conn_->LastError());
  // The statement ran but matched nothing, which is reported apart from a database failure.
  // UntilMs then keeps its old value.
  if (conn_->Changes() == 0) return base::Err("{}: task {} attempt {}", ErrLeaseLost, lease.TaskID, lease.Attempt);
  lease.UntilMs = now + length.count();
  return {};
}

base::Result<std::vector<Claim>> Storage::ExpiredClaims(const base::ContextPtr& ctx, int limit) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Err("{}: expired claims: {}", ErrDatabase, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kExpired);
  if (!st) return fail(st.error());
  st->Bind(1, NowMillis());
  // Without the cast an int would fit the int64_t and double overloads of Bind equally well.
  st->Bind(2, static_cast<int64_t>(limit));
  std::vector<Claim> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    Claim c;
    if (auto e = ReadTaskRow(*st, c.Task)) return fail(e);
    if (auto e = st->ReadText(13, c.Lease.Owner)) return fail(e);
    c.Lease.TaskID = c.Task.ID;
    c.Lease.Attempt = st->Int(14);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace corvantis::storage
