/*
 * Passes a DBValue to the backend call that fits the type it holds, and reads columns so that a
 * value the target cannot hold becomes an error naming the column.
 */
#include "storage/conn.h"

#include "base/format.h"

namespace corvantis::storage {

void Stmt::BindValue(int i, const DBValue& v) {
  struct Visitor {
    StmtImpl* st;
    int i;
    void operator()(std::monostate) const { st->BindNull(i); }
    void operator()(int64_t x) const { st->BindInt(i, x); }
    void operator()(double x) const { st->BindReal(i, x); }
    void operator()(const std::string& x) const { st->BindText(i, x); }
    void operator()(const Blob& b) const { st->BindBlob(i, b.bytes); }
  };
  std::visit(Visitor{s_, i}, v);
}

base::Error Stmt::ReadText(int col, std::string& out) const {
  if (s_->IsNull(col)) return base::Err("column {}: NULL is not text", s_->ColumnName(col));
  out = s_->Text(col);
  return {};
}

base::Error Stmt::ReadInt(int col, int64_t& out) const {
  // The check comes before the read, so on failure out keeps what the caller had in it.
  if (std::string why = s_->NotInt(col); !why.empty()) {
    return base::Err("column {}: {} is not an integer", s_->ColumnName(col), why);
  }
  out = s_->Int(col);
  return {};
}

}  // namespace corvantis::storage
