/*
 * Stores a row for each agent run of a task and reads back single runs, lists and usage totals.
 * AppendTrace inserts the row as running and yields the id that the update methods need; each of
 * those writes its own columns, so their order among themselves is free. Full rows come back
 * through readTrace, which shares readUsage with the totals, and both read by position, so a
 * change to a column list must be matched in them. Prompt and output are made valid UTF-8 before
 * they are written.
 */
#include "base/format.h"
#include "base/text.h"
#include "storage/statement.h"

namespace corvantis::storage {

namespace {

// readUsage depends on this order, and USAGE_SUMS has to keep the same one.
#define USAGE_COLUMNS "tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, tokens_cache_write, cost"
// SQL sum over no rows is NULL, so coalesce turns it into zero. With no GROUP BY the query gives
// exactly one row, even when nothing matches.
#define USAGE_SUMS                                                                                         \
  "SELECT coalesce(sum(tokens_input), 0), coalesce(sum(tokens_output), 0), coalesce(sum(tokens_reasoning), 0), " \
  "coalesce(sum(tokens_cache_read), 0), coalesce(sum(tokens_cache_write), 0), coalesce(sum(cost), 0.0) FROM traces"

// Nine columns come before the usage ones, hence the 9 that readTrace passes to readUsage.
#define TRACE_COLUMNS \
  "SELECT id, task_id, agent, session_id, prompt, output, status, started_at, finished_at, " USAGE_COLUMNS " FROM traces"

// The finish time and usage columns are not named, so a new row gets the table's defaults for
// them.
constexpr char kAppendTrace[] =
    "INSERT INTO traces (task_id, agent, session_id, prompt, output, status, started_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
// Sets the finish time along with any status, so writing a status marks the run as finished at
// that moment.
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
// Goes by id, not started_at, so two runs begun in the same second still have a definite latest.
constexpr char kLatestTrace[] = TRACE_COLUMNS " WHERE task_id = ? AND agent = ? ORDER BY id DESC LIMIT 1";
constexpr char kDeleteTracesByAgent[] = "DELETE FROM traces WHERE task_id = ? AND agent = ?";
constexpr char kDeleteTrace[] = "DELETE FROM traces WHERE id = ?";

// Declared ahead because readTrace calls it before its definition.
base::Error readUsage(const Stmt& st, int first, model::Usage& u);

// Stops at the first column that fails, leaving the record partly filled; callers must drop it on
// error.
base::Error readTrace(const Stmt& st, Trace& t) {
  if (auto e = st.ReadInt(0, t.ID)) return e;
  if (auto e = st.ReadInt(1, t.TaskID)) return e;
  if (auto e = st.ReadText(2, t.Agent)) return e;
  if (auto e = st.ReadText(3, t.SessionID)) return e;
  if (auto e = st.ReadText(4, t.Prompt)) return e;
  if (auto e = st.ReadText(5, t.Output)) return e;
  if (auto e = st.ReadText(6, t.Status)) return e;
  if (auto e = t.StartedAt.Scan(st.Value(7))) return e;
  // Scan takes NULL without an error, so a run with no finish time still reads.
  if (auto e = t.FinishedAt.Scan(st.Value(8))) return e;
  return readUsage(st, 9, t.Usage);
}

// Six columns from first: the token counts and the cost.
base::Error readUsage(const Stmt& st, int first, model::Usage& u) {
  // The pointers follow the column order. All are plain integers, so a swap here would mix up the
  // counts without any error.
  int64_t* counts[] = {&u.Input, &u.Output, &u.Reasoning, &u.CacheRead, &u.CacheWrite};
  for (int i = 0; i < 5; ++i) {
    if (auto e = st.ReadInt(first + i, *counts[i])) return e;
  }
  // The cost follows the five counts: column 5 in a totals query, 14 in a full row.
  u.Cost = st.Real(first + 5);
  return {};
}

}  // namespace

// The id, status and start time are set in the record only once the insert has succeeded, while
// the UTF-8 repair changes its texts even if the insert then fails. A status the caller put in the
// record is ignored.
base::Result<int64_t> Storage::AppendTrace(const base::ContextPtr& ctx, Trace& t) {
  const SQLiteTime now = Now();
  // A TEXT column holds UTF-8 only: the row keeps the prompt as the agent gets it (each stray
  // byte as U+FFFD), and so does the record.
  if (!base::IsValidUTF8(t.Prompt)) t.Prompt = base::ToValidUTF8(t.Prompt);
  if (!base::IsValidUTF8(t.Output)) t.Output = base::ToValidUTF8(t.Output);
  int64_t id = 0;
  auto rows = run(ctx, kAppendTrace, "append trace", [&](Stmt& st) { return st.ReadInt(0, id); }, t.TaskID, t.Agent,
                  t.SessionID, t.Prompt, t.Output, model::TraceRunning, now.Value());
  if (!rows) return base::Fail(rows.error());
  // With no row the callback never set the id, so this must fail rather than hand out 0.
  if (*rows == 0) return base::Fail(DBErr("append trace", base::Error::New("no id returned")));
  t.ID = id;
  t.Status = model::TraceRunning;
  // The record keeps the nanoseconds; the row has whole seconds, so a trace read back may show a
  // slightly earlier start.
  t.StartedAt = now;
  return t.ID;
}

base::Error Storage::UpdateTraceStatus(const base::ContextPtr& ctx, int64_t id, const model::TraceStatus& status) {
  auto changed = run(ctx, kUpdateTraceStatus, base::Format("update trace {}", id), {}, status, Now().Value(), id);
  if (!changed) return changed.error();
  // SQLite counts matched rows even when the values stay the same, so zero means the id does not
  // exist, not that nothing differed.
  if (*changed == 0) return base::Err("{}: trace {}", ErrTraceNotFound, id);
  return {};
}

base::Error Storage::UpdateTraceOutput(const base::ContextPtr& ctx, int64_t id, const std::string& text) {
  // Output can carry a git error with a file's raw bytes: stored as UTF-8 like every TEXT column.
  std::string fixed;
  if (!base::IsValidUTF8(text)) fixed = base::ToValidUTF8(text);
  // An empty repair means the text was already valid: invalid text has at least one byte, and each
  // stray byte is replaced, not removed. Valid output is thus passed on without a copy.
  const std::string& output = fixed.empty() ? text : fixed;
  return ErrorOf(run(ctx, kUpdateTraceOutput, base::Format("update trace output {}", id), {}, output, id));
}

base::Error Storage::UpdateTraceSessionID(const base::ContextPtr& ctx, int64_t id, const std::string& sessionID) {
  return ErrorOf(run(ctx, kUpdateTraceSession, base::Format("update trace session_id {}", id), {}, sessionID, id));
}

// Replaces the stored numbers rather than adding to them, so the caller passes the run's totals so
// far, not the latest step's share.
base::Error Storage::UpdateTraceUsage(const base::ContextPtr& ctx, int64_t id, const model::Usage& u) {
  return ErrorOf(run(ctx, kUpdateTraceUsage, base::Format("update trace usage {}", id), {}, u.Input, u.Output,
                     u.Reasoning, u.CacheRead, u.CacheWrite, u.Cost, id));
}

// The query must take one integer parameter and select the six usage columns first, as both
// USAGE_SUMS queries do.
base::Result<model::Usage> Storage::sumUsage(const base::ContextPtr& ctx, const char* sql, int64_t arg,
                                             const std::string& what) {
  const std::string op = "usage " + what;
  model::Usage u;
  auto rows = run(ctx, sql, op, ReadRow(u, op, [](const Stmt& st, model::Usage& v) { return readUsage(st, 0, v); }),
                  arg);
  if (!rows) return base::Fail(rows.error());
  // A sum always gives a row, so none at all is a database failure and not a case of zero usage.
  if (*rows == 0) return base::Fail(DBErr(op, base::Error::New("no row")));
  return u;
}

// A task without traces, or an unknown one, gives zero usage and no error.
base::Result<model::Usage> Storage::GetTaskUsage(const base::ContextPtr& ctx, int64_t taskID) {
  return sumUsage(ctx, kTaskUsage, taskID, base::Format("of task {}", taskID));
}

// The fraction of the bound is dropped to match the stored whole seconds: from 10:00:00.5, runs
// started at 10:00:00 count too.
base::Result<model::Usage> Storage::GetUsageSince(const base::ContextPtr& ctx, const SQLiteTime& since) {
  return sumUsage(ctx, kUsageSince, since.Value(), "since " + since.String());
}

// No traces means an empty list, not an error, unlike GetLatestTrace.
base::Result<std::vector<Trace>> Storage::GetTraces(const base::ContextPtr& ctx, int64_t taskID) {
  std::vector<Trace> out;
  auto rows = run(ctx, kGetTraces, base::Format("get traces for task {}", taskID), AppendRows(out, "scan trace", readTrace),
                  taskID);
  if (!rows) return base::Fail(rows.error());
  return out;
}

base::Result<Trace> Storage::GetLatestTrace(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent) {
  Trace t;
  auto rows = run(ctx, kLatestTrace, "get latest trace", ReadRow(t, "get latest trace", readTrace), taskID, agent);
  if (!rows) return base::Fail(rows.error());
  if (*rows == 0) return base::Fail(base::Err("{}: trace for task {} agent {}", ErrTraceNotFound, taskID, agent));
  return t;
}

base::Error Storage::DeleteTracesByAgent(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent) {
  return ErrorOf(run(ctx, kDeleteTracesByAgent, base::Format("delete traces agent {} for task {}", agent, taskID), {},
                     taskID, agent));
}

// Reports an id that matches no row, while DeleteTracesByAgent does not check how many rows it
// removed.
base::Error Storage::DeleteTrace(const base::ContextPtr& ctx, int64_t id) {
  auto changed = run(ctx, kDeleteTrace, base::Format("delete trace {}", id), {}, id);
  if (!changed) return changed.error();
  if (*changed == 0) return base::Err("{}: trace {}", ErrTraceNotFound, id);
  return {};
}

}  // namespace corvantis::storage
