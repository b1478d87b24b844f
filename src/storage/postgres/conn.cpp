// The PostgreSQL backend's connection: the store's statements prepared once on the server, with
// the SQLite-style "?" and "?N" parameters rewritten to "$N".
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/format.h"
#include "storage/conn.h"
#include "storage/postgres/pq.h"

namespace corvantis::storage {

namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

bool isIntType(Oid t) { return t == kInt8 || t == kInt2 || t == kInt4 || t == kOid; }

// "?" becomes the next "$N", "?N" becomes "$N"; quoted texts are left alone.
std::string rewriteParams(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 1;
  bool quoted = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (c != '?' || quoted) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
    if (j > i + 1) {
      out += '$';
      out.append(sql.substr(i + 1, j - i - 1));
      i = j - 1;
    } else {
      out += '$' + std::to_string(next++);
    }
  }
  return out;
}

class PgConn;

class PgStmt final : public StmtImpl {
 public:
  PgStmt(PgConn& c, std::string name, std::string sql) : c_(c), name_(std::move(name)), sql_(std::move(sql)) {}

  void BindInt(int i, int64_t v) override { p_.SetOwned(i, std::to_string(v)); }
  void BindReal(int i, double v) override {
    if (std::isnan(v)) return p_.SetOwned(i, "NaN");
    if (std::isinf(v)) return p_.SetOwned(i, v > 0 ? "Infinity" : "-Infinity");
    p_.SetOwned(i, fmt::format("{}", v));
  }
  void BindText(int i, std::string_view v) override { p_.Set(i, v); }
  void BindNull(int i) override { p_.SetNull(i); }
  void BindBlob(int i, std::string_view v) override {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s = "\\x";
    for (unsigned char b : v) {
      s += hex[b >> 4];
      s += hex[b & 15];
    }
    p_.SetOwned(i, std::move(s));
  }

  int Step() override;

  bool IsNull(int col) const override { return r_.IsNull(row_, col); }
  int64_t Int(int col) const override {
    if (IsNull(col)) return 0;
    auto v = r_.Get(row_, col);
    if (r_.Type(col) == kBool) return v == "t" ? 1 : 0;
    int64_t out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
  }
  double Real(int col) const override {
    if (IsNull(col)) return 0;
    auto v = r_.Get(row_, col);
    double out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
  }
  std::string Text(int col) const override { return std::string(r_.Get(row_, col)); }
  DBValue Value(int col) const override {
    if (IsNull(col)) return std::monostate{};
    Oid t = r_.Type(col);
    if (isIntType(t) || t == kBool) return Int(col);
    if (t == kFloat4 || t == kFloat8) return Real(col);
    if (t == kNumeric) {
      if (NotInt(col).empty()) return Int(col);
      return Real(col);
    }
    if (t == kBytea) {
      std::string_view v = r_.Get(row_, col);
      std::string bytes;
      for (size_t i = 2; i + 1 < v.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(v.substr(i, 2)), nullptr, 16));
      }
      return Blob{std::move(bytes)};
    }
    return Text(col);
  }
  std::string NotInt(int col) const override {
    if (IsNull(col)) return "NULL";
    Oid t = r_.Type(col);
    if (isIntType(t) || t == kBool) return {};
    if (t == kNumeric) {
      // Sums of integer columns come back as numeric.
      auto v = r_.Get(row_, col);
      int64_t out = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      if (ec == std::errc() && p == v.data() + v.size()) return {};
      return "real";
    }
    if (t == kFloat4 || t == kFloat8) return "real";
    return "text";
  }
  std::string ColumnName(int col) const override { return r_.ColumnName(col); }
  void Reset() override {
    p_.Clear();
    r_ = pq::Result();
    row_ = -1;
    ran_ = false;
  }

  const std::string& Name() const { return name_; }
  const std::string& SQL() const { return sql_; }
  int generation = -1;  // the connection's generation it was prepared in

 private:
  PgConn& c_;
  std::string name_, sql_;
  pq::Params p_;
  pq::Result r_;
  int row_ = -1;
  bool ran_ = false;
};

class PgConn final : public Conn {
 public:
  PgConn(pq::Connection c, std::string origin) : c_(std::move(c)), origin_(std::move(origin)) {}
  ~PgConn() override { (void)Close(); }

  Dialect Kind() const override { return Dialect::Postgres; }

  base::Result<Stmt> Prepare(const char* sql) override {
    if (!c_.Open()) return base::Fail(base::Error::New("database is closed"));
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      auto s = std::make_unique<PgStmt>(*this, "s" + std::to_string(cache_.size() + 1), rewriteParams(sql));
      it = cache_.emplace(sql, std::move(s)).first;
    }
    if (auto err = ensurePrepared(*it->second)) {
      last_ = err;
      return base::Fail(err);
    }
    return Stmt(it->second.get());
  }

  base::Error Exec(const char* sql) override {
    if (auto err = reconnectIfBroken()) return last_ = err;
    auto r = c_.Exec(sql);
    if (!r) return last_ = r.error();
    changes_ = r->Changed();
    return {};
  }

  base::Error LastError() const override { return last_ ? last_ : base::Error::New("no error"); }
  int64_t Changes() const override { return changes_; }
  base::Error Begin() override { return Exec("BEGIN"); }

  base::Error Close() override {
    cache_.clear();
    c_.Close();
    return {};
  }

  // Runs a prepared statement; the result or the error (kept as the last one).
  base::Result<pq::Result> Run(PgStmt& s, const pq::Params& p) {
    auto r = c_.ExecPrepared(s.Name(), p);
    if (!r) {
      last_ = r.error();
      return r;
    }
    changes_ = r->Changed();
    return r;
  }

 private:
  base::Error reconnectIfBroken() {
    if (!c_.Broken()) return {};
    if (auto err = c_.Reset()) return err;
    ++generation_;  // the server forgot every prepared statement, and the session its origin
    return SetOrigin();
  }

 public:
  // Tags the session, so the notifications its writes send name it.
  base::Error SetOrigin() {
    if (origin_.empty()) return {};
    pq::Params p;
    p.Set(1, origin_);
    auto r = c_.ExecParams("SELECT set_config('corvantis.origin', $1, false)", p);
    return r ? base::Error{} : r.error();
  }

 private:

  base::Error ensurePrepared(PgStmt& s) {
    if (auto err = reconnectIfBroken()) return err;
    if (s.generation == generation_) return {};
    if (auto err = c_.Prepare(s.Name(), s.SQL())) return err;
    s.generation = generation_;
    return {};
  }

  pq::Connection c_;
  const std::string origin_;
  std::unordered_map<const char*, std::unique_ptr<PgStmt>> cache_;
  base::Error last_;
  int64_t changes_ = 0;
  int generation_ = 0;
};

int PgStmt::Step() {
  if (!ran_) {
    ran_ = true;
    auto r = c_.Run(*this, p_);
    if (!r) return kStepError;
    r_ = std::move(*r);
    row_ = -1;
  }
  if (row_ + 1 < r_.Rows()) {
    ++row_;
    return kRow;
  }
  return kDone;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& url, const std::string& origin) {
  auto c = pq::Connection::Connect(url);
  if (!c) return base::Fail(c.error());
  auto conn = std::make_unique<PgConn>(std::move(*c), origin);
  if (auto err = conn->SetOrigin()) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace corvantis::storage
