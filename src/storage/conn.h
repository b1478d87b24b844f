#pragma once
// Internal: the store's connection as both backends offer it — statements cached by their SQL
// text, bound by position, stepped row by row. Storage writes each operation once against this;
// the SQLite and PostgreSQL backends (sqlite/, postgres/) differ only below it.
// Not thread-safe; Storage serialises every use behind its mutex.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/time.h"

struct sqlite3;

namespace corvantis::storage {

// What a Step reports.
inline constexpr int kRow = 100;
inline constexpr int kDone = 101;
inline constexpr int kStepError = 1;

enum class Dialect { SQLite, Postgres };

// One cached statement of a backend. Parameters are numbered from 1 ("?" or "?N" in the SQL
// text); columns from 0.
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  virtual void BindInt(int i, int64_t v) = 0;
  virtual void BindReal(int i, double v) = 0;
  // The text is not copied: it must outlive the last Step.
  virtual void BindText(int i, std::string_view v) = 0;
  virtual void BindNull(int i) = 0;
  virtual void BindBlob(int i, std::string_view v) = 0;
  // kRow, kDone or kStepError (the connection's LastError tells why).
  virtual int Step() = 0;
  virtual bool IsNull(int col) const = 0;
  virtual int64_t Int(int col) const = 0;
  virtual double Real(int col) const = 0;
  virtual std::string Text(int col) const = 0;
  virtual DBValue Value(int col) const = 0;
  // Why the column cannot be read as an integer; empty when it can.
  virtual std::string NotInt(int col) const = 0;
  virtual std::string ColumnName(int col) const = 0;
  // Back to unbound and not yet stepped.
  virtual void Reset() = 0;
};

// A cached statement borrowed for one operation; reset and unbound when it goes out of scope.
class Stmt {
 public:
  explicit Stmt(StmtImpl* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_) s_->Reset();
  }

  void Bind(int i, int64_t v) { s_->BindInt(i, v); }
  void Bind(int i, double v) { s_->BindReal(i, v); }
  void Bind(int i, std::string_view v) { s_->BindText(i, v); }
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void BindNull(int i) { s_->BindNull(i); }
  void BindValue(int i, const DBValue& v);

  int Step() { return s_->Step(); }

  int64_t Int(int col) const { return s_->Int(col); }
  double Real(int col) const { return s_->Real(col); }
  std::string Text(int col) const { return s_->Text(col); }
  DBValue Value(int col) const { return s_->Value(col); }

  // Column readers that refuse values the target cannot hold.
  [[nodiscard]] base::Error ReadText(int col, std::string& out) const;
  [[nodiscard]] base::Error ReadInt(int col, int64_t& out) const;

 private:
  StmtImpl* s_;
};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Dialect Kind() const = 0;
  // The SQLite handle, for its error code; null on other backends.
  virtual sqlite3* SQLiteHandle() const { return nullptr; }

  // A cached statement for sql. sql must be a string with static storage: its address is the key.
  [[nodiscard]] virtual base::Result<Stmt> Prepare(const char* sql) = 0;
  // Runs one or more statements, discarding rows.
  [[nodiscard]] virtual base::Error Exec(const char* sql) = 0;
  // The connection's last error message as an error value.
  virtual base::Error LastError() const = 0;
  // Rows changed by the last statement stepped to its end.
  virtual int64_t Changes() const = 0;
  // A write transaction: on SQLite it takes the write lock at once, so the reads inside it see
  // what the writes will change.
  [[nodiscard]] virtual base::Error Begin() = 0;

  [[nodiscard]] virtual base::Error Close() = 0;
};

// Opens an SQLite file (the caller applies the pragmas).
[[nodiscard]] base::Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path);
// Connects to PostgreSQL with a libpq connection URL. A non-empty origin is set as the
// session's origin tag (again after every reconnect), which the notification triggers send.
[[nodiscard]] base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& url, const std::string& origin = {});

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() {
    if (!done_) (void)c_.Exec("ROLLBACK");
  }
  [[nodiscard]] base::Error Commit() {
    base::Error err = c_.Exec("COMMIT");
    done_ = !err;  // a commit that failed leaves the transaction to the rollback
    return err;
  }

 private:
  Conn& c_;
  bool done_ = false;
};

}  // namespace corvantis::storage
