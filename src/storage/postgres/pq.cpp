#include "storage/postgres/pq.h"

#include <charconv>

#include "base/format.h"

namespace corvantis::storage::pq {

namespace {

struct StatePayload : base::ErrorPayload {
  std::string state;
};

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string Result::ColumnName(int col) const {
  const char* n = r_ ? PQfname(r_, col) : nullptr;
  return n ? n : "?";
}

int64_t Result::Changed() const {
  const char* n = r_ ? PQcmdTuples(r_) : nullptr;
  int64_t v = 0;
  if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

void Params::grow(int i) {
  if (static_cast<int>(texts_.size()) < i) {
    texts_.resize(static_cast<size_t>(i));
    null_.resize(static_cast<size_t>(i), true);
  }
}

void Params::Set(int i, std::string_view text) { SetOwned(i, std::string(text)); }

void Params::SetOwned(int i, std::string text) {
  grow(i);
  texts_[static_cast<size_t>(i - 1)] = std::move(text);
  null_[static_cast<size_t>(i - 1)] = false;
}

void Params::SetNull(int i) {
  grow(i);
  null_[static_cast<size_t>(i - 1)] = true;
}

void Params::Clear() {
  for (auto& s : texts_) s.clear();
  std::fill(null_.begin(), null_.end(), true);
}

const char* const* Params::Values() const {
  values_.resize(texts_.size());
  for (size_t i = 0; i < texts_.size(); ++i) values_[i] = null_[i] ? nullptr : texts_[i].c_str();
  return values_.data();
}

base::Result<Connection> Connection::Connect(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (!c) return base::Fail(base::Error::New("out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    base::Error err = base::Error::New(trimmed(PQerrorMessage(c)));
    PQfinish(c);
    return base::Fail(err);
  }
  // Quiet: notices ("relation already exists, skipping", a session ended by the server) would go
  // to standard error; what matters comes back as an error.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return Connection(c);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    c_ = o.c_;
    o.c_ = nullptr;
  }
  return *this;
}

base::Error Connection::Reset() {
  if (!c_) return base::Error::New("connection closed");
  PQreset(c_);
  if (PQstatus(c_) != CONNECTION_OK) return LastError();
  return {};
}

void Connection::Close() {
  if (c_) PQfinish(c_);
  c_ = nullptr;
}

base::Error Connection::LastError() const {
  return base::Error::New(c_ ? trimmed(PQerrorMessage(c_)) : std::string("connection closed"));
}

base::Result<Result> Connection::check(PGresult* raw) {
  Result r(raw);
  if (!raw) return base::Fail(LastError());
  auto st = PQresultStatus(raw);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
  auto p = std::make_shared<StatePayload>();
  if (const char* s = PQresultErrorField(raw, PG_DIAG_SQLSTATE)) p->state = s;
  return base::Fail(base::Error::WithPayload(trimmed(PQresultErrorMessage(raw)), p));
}

base::Result<Result> Connection::Exec(const std::string& sql) {
  if (!c_) return base::Fail(LastError());
  return check(PQexec(c_, sql.c_str()));
}

base::Error Connection::Prepare(const std::string& name, const std::string& sql) {
  if (!c_) return LastError();
  auto r = check(PQprepare(c_, name.c_str(), sql.c_str(), 0, nullptr));
  return r ? base::Error{} : r.error();
}

base::Result<Result> Connection::ExecPrepared(const std::string& name, const Params& p) {
  if (!c_) return base::Fail(LastError());
  return check(PQexecPrepared(c_, name.c_str(), p.Count(), p.Values(), nullptr, nullptr, 0));
}

base::Result<Result> Connection::ExecParams(const std::string& sql, const Params& p) {
  if (!c_) return base::Fail(LastError());
  return check(PQexecParams(c_, sql.c_str(), p.Count(), nullptr, p.Values(), nullptr, nullptr, 0));
}

std::string StateOf(const base::Error& err) {
  auto* p = base::As<StatePayload>(err);
  return p ? p->state : std::string();
}

std::string Redact(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) {
    // key=value form: blank out the value of password=.
    auto k = url.find("password=");
    if (k == std::string::npos) return url;
    auto end = url.find(' ', k);
    return url.substr(0, k + 9) + "***" + (end == std::string::npos ? std::string() : url.substr(end));
  }
  // scheme://user:password@host/db — the authority ends at the first '/' or '?'.
  auto authEnd = url.find_first_of("/?", scheme + 3);
  auto at = url.rfind('@', authEnd == std::string::npos ? std::string::npos : authEnd);
  if (at == std::string::npos || at < scheme + 3) return url;
  auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace corvantis::storage::pq
