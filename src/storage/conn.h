#pragma once
// Internal: a thin owner of the sqlite3 handle with a cache of prepared statements.
// Not thread-safe; Storage serialises every use behind its mutex.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "storage/time.h"

namespace corvantis::storage {

// A cached statement borrowed for one operation; reset and unbound when it goes out of scope.
// Text is bound without copying: the bound strings must outlive the last Step.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
  void Bind(int i, std::string_view v) { sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8); }
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void BindNull(int i) { sqlite3_bind_null(s_, i); }
  void BindValue(int i, const DBValue& v);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }

  int Type(int col) const { return sqlite3_column_type(s_, col); }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Real(int col) const { return sqlite3_column_double(s_, col); }
  std::string Text(int col) const;
  DBValue Value(int col) const;

  // Column readers that refuse values the target cannot hold.
  [[nodiscard]] base::Error ReadText(int col, std::string& out) const;
  [[nodiscard]] base::Error ReadInt(int col, int64_t& out) const;

 private:
  sqlite3_stmt* s_;
};

class Conn {
 public:
  // Opens the handle only; the caller applies the pragmas.
  [[nodiscard]] static base::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }

  // A cached statement for sql. sql must be a string with static storage: its address is the key.
  [[nodiscard]] base::Result<Stmt> Prepare(const char* sql);
  // Runs one or more statements, discarding rows.
  [[nodiscard]] base::Error Exec(const char* sql);
  // The connection's last error message as an error value.
  base::Error LastError() const;
  int64_t LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
  int64_t Changes() const { return sqlite3_changes64(db_); }

  [[nodiscard]] base::Error Close();

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// A write transaction: Begin starts it; leaving the scope without Commit rolls it back.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  ~Tx() {
    if (open_) (void)c_.Exec("ROLLBACK");
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  [[nodiscard]] base::Error Begin() {
    if (auto e = c_.Exec("BEGIN IMMEDIATE")) return e;
    open_ = true;
    return {};
  }
  [[nodiscard]] base::Error Commit() {
    if (auto e = c_.Exec("COMMIT")) return e;
    open_ = false;
    return {};
  }

 private:
  Conn& c_;
  bool open_ = false;
};

}  // namespace corvantis::storage
