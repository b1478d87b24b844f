// The SQLite backend's connection: one handle with a cache of prepared statements.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "base/format.h"
#include "storage/conn.h"

namespace corvantis::storage {

namespace {

class SQLiteStmt final : public StmtImpl {
 public:
  explicit SQLiteStmt(sqlite3_stmt* s) : s_(s) {}
  ~SQLiteStmt() override { sqlite3_finalize(s_); }

  void BindInt(int i, int64_t v) override { sqlite3_bind_int64(s_, i, v); }
  void BindReal(int i, double v) override { sqlite3_bind_double(s_, i, v); }
  void BindText(int i, std::string_view v) override {
    sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void BindNull(int i) override { sqlite3_bind_null(s_, i); }
  void BindBlob(int i, std::string_view v) override { sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_STATIC); }

  int Step() override {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return kRow;
    if (rc == SQLITE_DONE) return kDone;
    return kStepError;
  }

  bool IsNull(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t Int(int col) const override { return sqlite3_column_int64(s_, col); }
  double Real(int col) const override { return sqlite3_column_double(s_, col); }
  std::string Text(int col) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  DBValue Value(int col) const override {
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(s_, col);
      case SQLITE_FLOAT:
        return sqlite3_column_double(s_, col);
      case SQLITE_TEXT:
        return Text(col);
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
        int n = sqlite3_column_bytes(s_, col);
        return Blob{p ? std::string(p, static_cast<size_t>(n)) : std::string()};
      }
      default:
        return std::monostate{};
    }
  }
  std::string NotInt(int col) const override {
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_INTEGER:
        return {};
      case SQLITE_NULL:
        return "NULL";
      case SQLITE_FLOAT:
        return "real";
      case SQLITE_TEXT:
        return "text";
      default:
        return "blob";
    }
  }
  std::string ColumnName(int col) const override {
    // Null only when SQLite runs out of memory.
    const char* name = sqlite3_column_name(s_, col);
    return name ? name : "?";
  }
  void Reset() override {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override { (void)Close(); }

  Dialect Kind() const override { return Dialect::SQLite; }
  sqlite3* SQLiteHandle() const override { return db_; }

  base::Result<Stmt> Prepare(const char* sql) override {
    if (!db_) return base::Fail(base::Error::New("database is closed"));
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Stmt(it->second.get());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return base::Fail(LastError());
    }
    auto& slot = cache_[sql];
    slot = std::make_unique<SQLiteStmt>(s);
    return Stmt(slot.get());
  }

  base::Error Exec(const char* sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      base::Error err = base::Error::New(msg ? msg : sqlite3_errmsg(db_));
      sqlite3_free(msg);
      return err;
    }
    return {};
  }

  base::Error LastError() const override { return base::Error::New(sqlite3_errmsg(db_)); }
  int64_t Changes() const override { return sqlite3_changes64(db_); }
  base::Error Begin() override { return Exec("BEGIN IMMEDIATE"); }

  base::Error Close() override {
    if (!db_) return {};
    cache_.clear();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Error err = LastError();
      // Statements are all finalised, so only a foreign one can hold it open; let it close later.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return err;
    }
    db_ = nullptr;
    return {};
  }

 private:
  sqlite3* db_;
  std::unordered_map<const char*, std::unique_ptr<SQLiteStmt>> cache_;
};

// The database holds every chat and trace: only its owner may read it. SQLite gives the -wal
// and -shm files the mode of the database, so it is made 0600 before the first open; files left
// by an earlier version are narrowed too. No descriptor that could carry a lock is opened on an
// existing file: closing one would drop every POSIX lock this process holds on it, those of the
// store's other connections included (the claim race showed it as double claims and SIGBUS).
void ownerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // A new file is made under a name of its own and linked into place once its descriptor is
  // closed: closing one on the real name could drop the locks another thread's connection took
  // in between.
  const std::string scratch = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    (void)::link(scratch.c_str(), path.c_str());  // EEXIST: another opener was first
    ::unlink(scratch.c_str());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    int pfd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);  // a path descriptor takes no part in locks
    if (pfd < 0) continue;  // SQLite reports what matters
    struct stat st {};
    if (::fstat(pfd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(pfd);
      ::chmod(self.c_str(), st.st_mode & 0700);
    }
    ::close(pfd);
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path) {
  ownerOnly(path);
  sqlite3* db = nullptr;
  // NOMUTEX: the store serialises all use of the handle itself.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = base::Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Conn>(new SQLiteConn(db));
}

}  // namespace corvantis::storage
