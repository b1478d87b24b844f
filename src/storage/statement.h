#pragma once
// Internal: the one shape of a single-statement store operation (Storage::run).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "storage/conn.h"
#include "storage/storage.h"

namespace corvantis::storage {

// "S4: database error: <what>: <cause>", the one form of a store operation's failure.
inline base::Error DBErr(std::string_view what, const base::Error& cause) {
  return base::Err("{}: {}: {}", ErrDatabase, what, cause);
}

// The error of a run whose count is of no interest.
inline base::Error ErrorOf(const base::Result<int64_t>& done) { return done ? base::Error() : done.error(); }

// A row reader for Storage::run that reads its row into out with read(st, out); a row that does
// not read fails as "S4: database error: <what>: <cause>".
template <class T, class Read>
std::function<base::Error(Stmt&)> ReadRow(T& out, std::string what, Read read) {
  return [&out, what = std::move(what), read = std::move(read)](Stmt& st) {
    base::Error e = read(st, out);
    return e ? DBErr(what, e) : base::Error();
  };
}

// A row reader for Storage::run that appends each row, read by read(st, value), to out; a row that
// does not read fails as "S4: database error: <scanWhat>: <cause>".
template <class T, class Read>
std::function<base::Error(Stmt&)> AppendRows(std::vector<T>& out, std::string scanWhat, Read read) {
  return [&out, scanWhat = std::move(scanWhat), read = std::move(read)](Stmt& st) {
    T v;
    if (base::Error e = read(st, v)) return DBErr(scanWhat, e);
    out.push_back(std::move(v));
    return base::Error();
  };
}

template <class... A>
base::Result<int64_t> Storage::run(const base::ContextPtr& ctx, const char* sql, std::string_view what,
                                   const RowFn& row, const A&... args) {
  auto fail = [what](const base::Error& cause) { return base::Fail(DBErr(what, cause)); };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(sql);
  if (!st) return fail(st.error());
  int i = 0;
  (st->Bind(++i, args), ...);
  if (!row) {
    if (st->Step() != kDone) return fail(conn_->LastError());
    return conn_->Changes();
  }
  int64_t rows = 0;
  for (;;) {
    const int rc = st->Step();
    if (rc == kDone) return rows;
    if (rc != kRow) return fail(conn_->LastError());
    ++rows;
    if (base::Error e = row(*st)) return base::Fail(e);
  }
}

}  // namespace corvantis::storage
