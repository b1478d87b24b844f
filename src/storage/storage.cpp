#include "storage/storage.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"
#include "storage/conn.h"
#include "storage/migrations.h"
#include "storage/postgres/pq.h"

namespace corvantis::storage {

namespace {

const base::Error errClosed = base::Error::New("database is closed");

}  // namespace

std::string NewTaskTag() { return base::RandomHex(8); }

bool IsPostgresURL(std::string_view target) {
  return target.starts_with("postgres://") || target.starts_with("postgresql://");
}

std::string RedactURL(const std::string& target) { return pq::Redact(target); }

base::Result<std::shared_ptr<Storage>> Open(const base::ContextPtr& ctx, const std::string& target) {
  if (ctx && ctx->Done()) return base::Fail(base::Err("{}: open: {}", ErrDatabase, ctx->Err()));
  if (IsPostgresURL(target)) {
    const std::string origin = NewTaskTag();
    auto conn = OpenPostgres(target, origin);
    // libpq's messages name the host and user, never the password; the URL is not repeated.
    if (!conn) return base::Fail(base::Err("{}: open: {}", ErrDatabase, conn.error()));
    if (auto err = Migrate(**conn)) return base::Fail(err);
    return std::shared_ptr<Storage>(new Storage(std::move(*conn), origin));
  }
  auto conn = OpenSQLite(target);
  if (!conn) return base::Fail(base::Err("{}: open: {}", ErrDatabase, conn.error()));
  // The busy wait first: a second process opening the file at the same time waits for the
  // first one's switch to WAL and its migration rather than failing.
  static constexpr const char* pragmas[] = {
      "PRAGMA busy_timeout=5000",
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=NORMAL",
      "PRAGMA foreign_keys=ON",
  };
  for (const char* p : pragmas) {
    base::Error err = (*conn)->Exec(p);
    // The switch to WAL upgrades a read lock to a write lock, where SQLite reports a busy file at
    // once instead of waiting: two first opens at the same moment retry until the wait is over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (err && sqlite3_errcode((*conn)->SQLiteHandle()) == SQLITE_BUSY && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      err = (*conn)->Exec(p);
    }
    if (err) {
      (void)(*conn)->Close();
      return base::Fail(base::Err("{}: pragma {}: {}", ErrDatabase, base::Quote(p), err));
    }
  }
  if (auto err = Migrate(**conn)) {
    (void)(*conn)->Close();
    return base::Fail(err);
  }
  return std::shared_ptr<Storage>(new Storage(std::move(*conn)));
}

Storage::Storage(std::unique_ptr<Conn> conn, std::string origin)
    : conn_(std::move(conn)), origin_(std::move(origin)), shared_(conn_ && conn_->Kind() == Dialect::Postgres) {}

Storage::~Storage() { (void)Close(); }

base::Error Storage::Close() {
  std::lock_guard lk(mu_);
  if (!conn_) return {};
  base::Error err = conn_->Close();
  conn_.reset();
  return err;
}

base::Error Storage::unusable(const base::ContextPtr& ctx) const {
  if (ctx && ctx->Done()) return ctx->Err();
  if (!conn_) return errClosed;
  return {};
}

}  // namespace corvantis::storage
