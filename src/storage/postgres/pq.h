#pragma once
// A thin owner of libpq's connection and results: statements with text parameters, rows read
// as text, every failure an error value.
#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::storage::pq {

// The rows (or the command tag) of one statement.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      PQclear(r_);
      r_ = o.r_;
      o.r_ = nullptr;
    }
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r_); }

  int Rows() const { return r_ ? PQntuples(r_) : 0; }
  int Cols() const { return r_ ? PQnfields(r_) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string_view Get(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
  }
  Oid Type(int col) const { return PQftype(r_, col); }
  std::string ColumnName(int col) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t Changed() const;

 private:
  PGresult* r_ = nullptr;
};

// Parameters of one statement, all sent as text (the server infers their types).
class Params {
 public:
  void Set(int i, std::string_view text);  // i from 1
  void SetOwned(int i, std::string text);
  void SetNull(int i);
  void Clear();
  int Count() const { return static_cast<int>(texts_.size()); }
  // Pointers into the texts, valid until the next change.
  const char* const* Values() const;

 private:
  void grow(int i);
  std::vector<std::string> texts_;  // libpq wants zero-terminated texts: copies, never views
  std::vector<bool> null_;
  mutable std::vector<const char*> values_;
};

// The SQLSTATE and message of a failed statement.
struct ServerError {
  std::string State;
  std::string Message;
};

class Connection {
 public:
  // Connects with a libpq URL or key=value string.
  [[nodiscard]] static base::Result<Connection> Connect(const std::string& conninfo);
  Connection() = default;
  Connection(Connection&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  bool Open() const { return c_ != nullptr; }
  // The link broke (server gone, restart); Reset tries once to connect again.
  bool Broken() const { return c_ && PQstatus(c_) == CONNECTION_BAD; }
  [[nodiscard]] base::Error Reset();
  void Close();

  // One or more statements without parameters; the last one's result.
  [[nodiscard]] base::Result<Result> Exec(const std::string& sql);
  [[nodiscard]] base::Error Prepare(const std::string& name, const std::string& sql);
  [[nodiscard]] base::Result<Result> ExecPrepared(const std::string& name, const Params& p);
  [[nodiscard]] base::Result<Result> ExecParams(const std::string& sql, const Params& p);

  // For waiting on notifications.
  int Socket() const { return c_ ? PQsocket(c_) : -1; }
  PGconn* Raw() const { return c_; }
  base::Error LastError() const;

 private:
  explicit Connection(PGconn* c) : c_(c) {}
  base::Result<Result> check(PGresult* r);
  PGconn* c_ = nullptr;
};

// The SQLSTATE of a failed statement's error ("" when it is not a server error).
std::string StateOf(const base::Error& err);

// url with its password replaced by "***", for log lines and error texts.
std::string Redact(const std::string& url);

}  // namespace corvantis::storage::pq
