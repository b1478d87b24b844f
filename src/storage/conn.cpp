#include "storage/conn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace corvantis::storage {

void Stmt::BindValue(int i, const DBValue& v) {
  struct Visitor {
    Stmt* st;
    int i;
    void operator()(std::monostate) const { st->BindNull(i); }
    void operator()(int64_t x) const { st->Bind(i, x); }
    void operator()(double x) const { sqlite3_bind_double(st->s_, i, x); }
    void operator()(const std::string& x) const { st->Bind(i, std::string_view(x)); }
    void operator()(const Blob& b) const {
      sqlite3_bind_blob64(st->s_, i, b.bytes.data(), b.bytes.size(), SQLITE_STATIC);
    }
  };
  std::visit(Visitor{this, i}, v);
}

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

DBValue Stmt::Value(int col) const {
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

namespace {
// Null only when SQLite runs out of memory; fmt would throw on it.
const char* columnName(sqlite3_stmt* s, int col) {
  const char* name = sqlite3_column_name(s, col);
  return name ? name : "?";
}
}  // namespace

base::Error Stmt::ReadText(int col, std::string& out) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) {
    return base::Err("column {}: NULL is not text", columnName(s_, col));
  }
  out = Text(col);
  return {};
}

base::Error Stmt::ReadInt(int col, int64_t& out) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_INTEGER) {
    const char* kind = t == SQLITE_NULL ? "NULL" : t == SQLITE_FLOAT ? "real" : t == SQLITE_TEXT ? "text" : "blob";
    return base::Err("column {}: {} is not an integer", columnName(s_, col), kind);
  }
  out = sqlite3_column_int64(s_, col);
  return {};
}

namespace {

// The database holds every chat and trace: only its owner may read it. SQLite gives the -wal
// and -shm files the mode of the database, so it is set before the first open; files left
// by an earlier version are narrowed too.
void ownerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (*suffix == '\0') flags |= O_CREAT;
    int fd = ::open(p.c_str(), flags, 0600);
    if (fd < 0) continue;  // SQLite reports what matters
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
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
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() { (void)Close(); }

base::Result<Stmt> Conn::Prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return base::Fail(LastError());
  }
  cache_.emplace(sql, s);
  return Stmt(s);
}

base::Error Conn::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err = base::Error::New(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return err;
  }
  return {};
}

base::Error Conn::LastError() const { return base::Error::New(sqlite3_errmsg(db_)); }

base::Error Conn::Close() {
  if (!db_) return {};
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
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

}  // namespace corvantis::storage
