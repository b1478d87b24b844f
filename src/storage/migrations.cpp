#include "storage/migrations.h"

#include <functional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "storage/errors.h"
#include "storage/postgres/schema.h"
#include "storage/schema.h"

namespace corvantis::storage {

namespace {

struct Step {
  int version;
  std::function<base::Error(Conn&)> apply;
};

bool isDuplicateColumn(const base::Error& err) {
  return base::ToLower(err.Message()).find("duplicate column") != std::string::npos;
}

// Files of every version before the migrations table: each statement creates what is missing
// or adds a column that may already be there.
base::Error sqliteLegacy(Conn& c) {
  if (auto err = c.Exec(kSchema)) return base::Err("{}: migrate: {}", ErrDatabase, err);
  if (auto err = c.Exec(kAddRepos); err && !isDuplicateColumn(err)) {
    return base::Err("{}: migrate add repos: {}", ErrDatabase, err);
  }
  if (auto err = c.Exec(kAddSteps); err && !isDuplicateColumn(err)) {
    return base::Err("{}: migrate add steps: {}", ErrDatabase, err);
  }
  for (const char* add : kAddTraceUsage) {
    if (auto err = c.Exec(add); err && !isDuplicateColumn(err)) {
      return base::Err("{}: migrate add trace usage: {}", ErrDatabase, err);
    }
  }
  if (auto err = c.Exec(kTraceStartIndex)) return base::Err("{}: migrate trace index: {}", ErrDatabase, err);
  if (auto err = c.Exec(kAddTraceCriteria); err && !isDuplicateColumn(err)) {
    return base::Err("{}: migrate add trace criteria: {}", ErrDatabase, err);
  }
  if (auto err = c.Exec(kRunCuts)) return base::Err("{}: migrate run cuts: {}", ErrDatabase, err);
  if (auto err = c.Exec(kPullRequests)) return base::Err("{}: migrate pull requests: {}", ErrDatabase, err);
  return {};
}

// A step of statements run in order. A column found already there counts as added: a file an
// earlier version upgraded by hand may have some.
template <size_t N>
std::function<base::Error(Conn&)> script(const char* const (&sql)[N]) {
  return [&sql](Conn& c) -> base::Error {
    for (const char* s : sql) {
      if (auto err = c.Exec(s); err && !isDuplicateColumn(err)) return base::Err("{}: migrate: {}", ErrDatabase, err);
    }
    return {};
  };
}

constexpr const char* kPgSchema1[] = {pg::kSchema1};

const std::vector<Step>& stepsFor(Dialect d) {
  static const std::vector<Step> sqlite = {
      {1, sqliteLegacy},
      {2, script(kClaims)},
      {3, script(kPullRequestWatch)},
      {4, script(kRepoLocks)},
      {5, script(kOutbox)},
      {6, script(kClaimIndex)},
  };
  static const std::vector<Step> postgres = {
      {1, script(kPgSchema1)},
      {2, script(pg::kClaims)},
      {3, script(pg::kPullRequestWatch)},
      {4, script(pg::kRepoLocks)},
      {5, script(pg::kOutbox)},
      {6, script(pg::kNotifyTriggers)},
      {7, script(kClaimIndex)},
  };
  return d == Dialect::SQLite ? sqlite : postgres;
}

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)";
constexpr char kCurrent[] = "SELECT coalesce(max(version), 0) FROM schema_migrations";
constexpr char kRecord[] = "INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)";
// One key for every process that migrates a PostgreSQL store; held only while migrating.
constexpr char kPgLock[] = "SELECT pg_advisory_lock(7217353561700381)";
constexpr char kPgUnlock[] = "SELECT pg_advisory_unlock(7217353561700381)";

base::Result<int64_t> current(Conn& c) {
  auto st = c.Prepare(kCurrent);
  if (!st) return base::Fail(st.error());
  if (st->Step() != kRow) return base::Fail(c.LastError());
  return st->Int(0);
}

base::Error apply(Conn& c) {
  if (auto err = c.Exec(kCreateTable)) return base::Err("{}: migrate: {}", ErrDatabase, err);
  // The write lock (SQLite) or the advisory lock (PostgreSQL) is held from reading the version
  // to recording the last step, so a second process starting at once finds the steps done.
  if (auto err = c.Begin()) return base::Err("{}: migrate: {}", ErrDatabase, err);
  Tx tx(c);
  auto have = current(c);
  if (!have) return base::Err("{}: migrate: {}", ErrDatabase, have.error());
  for (const auto& s : stepsFor(c.Kind())) {
    if (s.version <= *have) continue;
    if (auto err = s.apply(c)) return err;
    auto st = c.Prepare(kRecord);
    if (!st) return base::Err("{}: migrate: {}", ErrDatabase, st.error());
    st->Bind(1, static_cast<int64_t>(s.version));
    st->Bind(2, Now().Value());
    if (st->Step() != kDone) return base::Err("{}: migrate: {}", ErrDatabase, c.LastError());
  }
  if (auto err = tx.Commit()) return base::Err("{}: migrate: {}", ErrDatabase, err);
  return {};
}

}  // namespace

base::Error Migrate(Conn& c) {
  if (c.Kind() == Dialect::SQLite) return apply(c);
  if (auto err = c.Exec(kPgLock)) return base::Err("{}: migrate lock: {}", ErrDatabase, err);
  base::Error err = apply(c);
  (void)c.Exec(kPgUnlock);
  return err;
}

}  // namespace corvantis::storage
