#include "base/format.h"
#include "base/text.h"
#include "storage/conn.h"
#include "storage/storage.h"

namespace corvantis::storage {

namespace {

#define USAGE_COLUMNS "tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, tokens_cache_write, cost"
#define USAGE_SUMS                                                                                         \
  "SELECT coalesce(sum(tokens_input), 0), coalesce(sum(tokens_output), 0), coalesce(sum(tokens_reasoning), 0), " \
  "coalesce(sum(tokens_cache_read), 0), coalesce(sum(tokens_cache_write), 0), coalesce(sum(cost), 0.0) FROM traces"

#define TRACE_COLUMNS \
  "SELECT id, task_id, agent, session_id, prompt, output, status, started_at, finished_at, " USAGE_COLUMNS " FROM traces"

constexpr char kAppendTrace[] =
    "INSERT INTO traces (task_id, agent, session_id, prompt, output, status, started_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
constexpr char kUpdateTraceStatus[] = "UPDATE traces SET status = ?, finished_at = ? WHERE id = ?";
constexpr char kUpdateTraceOutput[] = "UPDATE traces SET output = ? WHERE id = ?";
constexpr char kUpdateTraceUsage[] =
    "UPDATE traces SET tokens_input = ?, tokens_output = ?, tokens_reasoning = ?, tokens_cache_read = ?, "
    "tokens_cache_write = ?, cost = ? WHERE id = ?";
constexpr char kTaskUsage[] = USAGE_SUMS " WHERE task_id = ?";
constexpr char kUsageSince[] = USAGE_SUMS " WHERE started_at >= ?";
constexpr char kUpdateTraceSession[] = "UPDATE traces SET session_id = ? WHERE id = ?";
// Within one second of started_at, append order.
constexpr char kGetTraces[] = TRACE_COLUMNS " WHERE task_id = ? ORDER BY started_at ASC, id ASC";
constexpr char kLatestTrace[] = TRACE_COLUMNS " WHERE task_id = ? AND agent = ? ORDER BY id DESC LIMIT 1";
constexpr char kDeleteTracesByAgent[] = "DELETE FROM traces WHERE task_id = ? AND agent = ?";
constexpr char kDeleteTrace[] = "DELETE FROM traces WHERE id = ?";

base::Error readUsage(const Stmt& st, int first, model::Usage& u);

base::Error readTrace(const Stmt& st, Trace& t) {
  if (auto e = st.ReadInt(0, t.ID)) return e;
  if (auto e = st.ReadInt(1, t.TaskID)) return e;
  if (auto e = st.ReadText(2, t.Agent)) return e;
  if (auto e = st.ReadText(3, t.SessionID)) return e;
  if (auto e = st.ReadText(4, t.Prompt)) return e;
  if (auto e = st.ReadText(5, t.Output)) return e;
  if (auto e = st.ReadText(6, t.Status)) return e;
  if (auto e = t.StartedAt.Scan(st.Value(7))) return e;
  if (auto e = t.FinishedAt.Scan(st.Value(8))) return e;
  return readUsage(st, 9, t.Usage);
}

// Six columns from first: the token counts and the cost.
base::Error readUsage(const Stmt& st, int first, model::Usage& u) {
  int64_t* counts[] = {&u.Input, &u.Output, &u.Reasoning, &u.CacheRead, &u.CacheWrite};
  for (int i = 0; i < 5; ++i) {
    if (auto e = st.ReadInt(first + i, *counts[i])) return e;
  }
  u.Cost = st.Real(first + 5);
  return {};
}

}  // namespace

base::Result<int64_t> Storage::AppendTrace(const base::ContextPtr& ctx, Trace& t) {
  const SQLiteTime now = Now();
  auto fail = [](const base::Error& cause) { return base::Fail(base::Err("{}: append trace: {}", ErrDatabase, cause)); };
  // A TEXT column holds UTF-8 only: the row keeps the prompt as the agent gets it (each stray
  // byte as U+FFFD), and so does the record.
  if (!base::IsValidUTF8(t.Prompt)) t.Prompt = base::ToValidUTF8(t.Prompt);
  if (!base::IsValidUTF8(t.Output)) t.Output = base::ToValidUTF8(t.Output);
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kAppendTrace);
  if (!st) return fail(st.error());
  st->Bind(1, t.TaskID);
  st->Bind(2, t.Agent);
  st->Bind(3, t.SessionID);
  st->Bind(4, t.Prompt);
  st->Bind(5, t.Output);
  st->Bind(6, model::TraceRunning);
  st->Bind(7, now.Value());
  if (st->Step() != kRow) return fail(conn_->LastError());
  t.ID = st->Int(0);
  t.Status = model::TraceRunning;
  t.StartedAt = now;
  return t.ID;
}

base::Error Storage::UpdateTraceStatus(const base::ContextPtr& ctx, int64_t id, const model::TraceStatus& status) {
  const SQLiteTime now = Now();
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: update trace {}: {}", ErrDatabase, id, e);
  auto st = conn_->Prepare(kUpdateTraceStatus);
  if (!st) return base::Err("{}: update trace {}: {}", ErrDatabase, id, st.error());
  st->Bind(1, status);
  st->Bind(2, now.Value());
  st->Bind(3, id);
  if (st->Step() != kDone) return base::Err("{}: update trace {}: {}", ErrDatabase, id, conn_->LastError());
  if (conn_->Changes() == 0) return base::Err("{}: trace {}", ErrTraceNotFound, id);
  return {};
}

base::Error Storage::UpdateTraceOutput(const base::ContextPtr& ctx, int64_t id, const std::string& text) {
  // Output can carry a git error with a file's raw bytes: stored as UTF-8 like every TEXT column.
  std::string fixed;
  if (!base::IsValidUTF8(text)) fixed = base::ToValidUTF8(text);
  const std::string& output = fixed.empty() ? text : fixed;
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: update trace output {}: {}", ErrDatabase, id, e);
  auto st = conn_->Prepare(kUpdateTraceOutput);
  if (!st) return base::Err("{}: update trace output {}: {}", ErrDatabase, id, st.error());
  st->Bind(1, output);
  st->Bind(2, id);
  if (st->Step() != kDone) {
    return base::Err("{}: update trace output {}: {}", ErrDatabase, id, conn_->LastError());
  }
  return {};
}

base::Error Storage::UpdateTraceSessionID(const base::ContextPtr& ctx, int64_t id, const std::string& sessionID) {
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: update trace session_id {}: {}", ErrDatabase, id, e);
  auto st = conn_->Prepare(kUpdateTraceSession);
  if (!st) return base::Err("{}: update trace session_id {}: {}", ErrDatabase, id, st.error());
  st->Bind(1, sessionID);
  st->Bind(2, id);
  if (st->Step() != kDone) {
    return base::Err("{}: update trace session_id {}: {}", ErrDatabase, id, conn_->LastError());
  }
  return {};
}

base::Error Storage::UpdateTraceUsage(const base::ContextPtr& ctx, int64_t id, const model::Usage& u) {
  auto fail = [id](const base::Error& cause) {
    return base::Err("{}: update trace usage {}: {}", ErrDatabase, id, cause);
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kUpdateTraceUsage);
  if (!st) return fail(st.error());
  st->Bind(1, u.Input);
  st->Bind(2, u.Output);
  st->Bind(3, u.Reasoning);
  st->Bind(4, u.CacheRead);
  st->Bind(5, u.CacheWrite);
  st->Bind(6, u.Cost);
  st->Bind(7, id);
  if (st->Step() != kDone) return fail(conn_->LastError());
  return {};
}

base::Result<model::Usage> Storage::sumUsage(const base::ContextPtr& ctx, const char* sql, int64_t arg,
                                             const std::string& what) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Err("{}: usage {}: {}", ErrDatabase, what, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(sql);
  if (!st) return fail(st.error());
  st->Bind(1, arg);
  if (st->Step() != kRow) return fail(conn_->LastError());
  model::Usage u;
  if (auto e = readUsage(*st, 0, u)) return fail(e);
  return u;
}

base::Result<model::Usage> Storage::GetTaskUsage(const base::ContextPtr& ctx, int64_t taskID) {
  return sumUsage(ctx, kTaskUsage, taskID, base::Format("of task {}", taskID));
}

base::Result<model::Usage> Storage::GetUsageSince(const base::ContextPtr& ctx, const SQLiteTime& since) {
  return sumUsage(ctx, kUsageSince, since.Value(), "since " + since.String());
}

base::Result<std::vector<Trace>> Storage::GetTraces(const base::ContextPtr& ctx, int64_t taskID) {
  auto fail = [taskID](const base::Error& cause) {
    return base::Fail(base::Err("{}: get traces for task {}: {}", ErrDatabase, taskID, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kGetTraces);
  if (!st) return fail(st.error());
  st->Bind(1, taskID);
  std::vector<Trace> out;
  for (;;) {
    int rc = st->Step();
    if (rc == kDone) break;
    if (rc != kRow) return fail(conn_->LastError());
    Trace t;
    if (auto e = readTrace(*st, t)) return base::Fail(base::Err("{}: scan trace: {}", ErrDatabase, e));
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<Trace> Storage::GetLatestTrace(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Err("{}: get latest trace: {}", ErrDatabase, cause));
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kLatestTrace);
  if (!st) return fail(st.error());
  st->Bind(1, taskID);
  st->Bind(2, agent);
  int rc = st->Step();
  if (rc == kDone) {
    return base::Fail(base::Err("{}: trace for task {} agent {}", ErrTraceNotFound, taskID, agent));
  }
  if (rc != kRow) return fail(conn_->LastError());
  Trace t;
  if (auto e = readTrace(*st, t)) return fail(e);
  return t;
}

base::Error Storage::DeleteTracesByAgent(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent) {
  auto fail = [&](const base::Error& cause) {
    return base::Err("{}: delete traces agent {} for task {}: {}", ErrDatabase, agent, taskID, cause);
  };
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return fail(e);
  auto st = conn_->Prepare(kDeleteTracesByAgent);
  if (!st) return fail(st.error());
  st->Bind(1, taskID);
  st->Bind(2, agent);
  if (st->Step() != kDone) return fail(conn_->LastError());
  return {};
}

base::Error Storage::DeleteTrace(const base::ContextPtr& ctx, int64_t id) {
  std::lock_guard lk(mu_);
  if (auto e = unusable(ctx)) return base::Err("{}: delete trace {}: {}", ErrDatabase, id, e);
  auto st = conn_->Prepare(kDeleteTrace);
  if (!st) return base::Err("{}: delete trace {}: {}", ErrDatabase, id, st.error());
  st->Bind(1, id);
  if (st->Step() != kDone) return base::Err("{}: delete trace {}: {}", ErrDatabase, id, conn_->LastError());
  if (conn_->Changes() == 0) return base::Err("{}: trace {}", ErrTraceNotFound, id);
  return {};
}

}  // namespace corvantis::storage
