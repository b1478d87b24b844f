#include "storage/storage.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/text.h"
#include "storage/conn.h"
#include "storage/schema.h"

namespace corvantis::storage {

namespace {

const base::Error errClosed = base::Error::New("database is closed");

bool isDuplicateColumn(const base::Error& err) {
  return base::ToLower(err.Message()).find("duplicate column") != std::string::npos;
}

base::Error migrate(Conn& c) {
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
  for (const char* add : kAddPullRequestWatch) {
    if (auto err = c.Exec(add); err && !isDuplicateColumn(err)) {
      return base::Err("{}: migrate pull request watch: {}", ErrDatabase, err);
    }
  }
  if (auto err = c.Exec(kFollowUps)) return base::Err("{}: migrate follow-ups: {}", ErrDatabase, err);
  return {};
}

}  // namespace

std::string NewTaskTag() {
  unsigned char buf[8];
  if (getrandom(buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf)) {
    return base::Hex(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  }
  // No random source: the local clock "HHMMSS.nnnnnnnnn", hex-encoded, is unique enough.
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%02d%02d%02d.%09lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long long>(ns < 0 ? ns + 1'000'000'000 : ns));
  return base::Hex(std::string_view(text, static_cast<size_t>(n)));
}

base::Result<std::shared_ptr<Storage>> Open(const base::ContextPtr& ctx, const std::string& path) {
  if (ctx && ctx->Done()) return base::Fail(base::Err("{}: open: {}", ErrDatabase, ctx->Err()));
  auto conn = Conn::Open(path);
  if (!conn) return base::Fail(base::Err("{}: open: {}", ErrDatabase, conn.error()));
  static constexpr const char* pragmas[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=NORMAL",
      "PRAGMA busy_timeout=5000",
      "PRAGMA foreign_keys=ON",
  };
  for (const char* p : pragmas) {
    if (auto err = (*conn)->Exec(p)) {
      (void)(*conn)->Close();
      return base::Fail(base::Err("{}: pragma {}: {}", ErrDatabase, base::Quote(p), err));
    }
  }
  if (auto err = migrate(**conn)) {
    (void)(*conn)->Close();
    return base::Fail(err);
  }
  return std::shared_ptr<Storage>(new Storage(std::move(*conn)));
}

Storage::Storage(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

Storage::~Storage() { (void)Close(); }

base::Error Storage::Close() {
  std::lock_guard lk(mu_);
  if (!conn_) return {};
  base::Error err = conn_->Close();
  conn_.reset();
  return err;
}

sqlite3* Storage::DB() const {
  std::lock_guard lk(mu_);
  return conn_ ? conn_->db() : nullptr;
}

base::Error Storage::unusable(const base::ContextPtr& ctx) const {
  if (ctx && ctx->Done()) return ctx->Err();
  if (!conn_) return errClosed;
  return {};
}

}  // namespace corvantis::storage
