// Moving a store: every row of an SQLite file into an empty PostgreSQL database, ids kept.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "storage/conn.h"
#include "storage/storage.h"

namespace corvantis::storage {

namespace {

// Plain hands the value on with the type SQLite gave it, NULL included; the other kinds rebuild it
// in convert.
enum class Kind { Plain, Text, Time, NullTime };

struct Column {
  const char* name;
  Kind kind;
};

// The text of select and insert must stay at one address while the connections live, since
// CopyStore passes it to Prepare, which caches by address.
struct Table {
  const char* name;
  std::vector<Column> columns;
  bool identity;  // its id sequence must go on after the copied ids
  // Made from the columns, so the two statements always name them alike and in order.
  std::string select, insert;
};

// order: the column that puts the oldest row first.
Table table(const char* name, const char* order, std::vector<Column> columns, bool identity) {
  // For the columns task_id, runs and pending, names becomes "task_id, runs, pending" and marks
  // "?, ?, ?", so the nth column read is the nth parameter written.
  std::string names, marks;
  for (const auto& c : columns) {
    names += (names.empty() ? "" : ", ") + std::string(c.name);
    marks += marks.empty() ? "?" : ", ?";
  }
  return {name,
          std::move(columns),
          identity,
          base::Format("SELECT {} FROM {} ORDER BY {}", names, name, order),
          base::Format("INSERT INTO {} ({}) VALUES ({})", name, names, marks)};
}

// The tables in the order they are copied: tasks comes first because rows of the others carry its
// ids. A column that is not listed here is not copied. The list is static, so the SQL text inside
// it keeps its address from one call to the next.
const std::vector<Table>& tables() {
  static const std::vector<Table> t = {
      table("tasks", "id",
            {{"id", Kind::Plain},
             {"chat_id", Kind::Text},
             {"title", Kind::Text},
             {"goal", Kind::Text},
             {"repo", Kind::Text},
             {"why", Kind::Text},
             {"ac", Kind::Text},
             {"task_tag", Kind::Text},
             {"repos", Kind::Text},
             {"status", Kind::Text},
             {"created_at", Kind::Time},
             {"updated_at", Kind::Time},
             {"steps", Kind::Text},
             {"owner", Kind::Text},
             {"attempt", Kind::Plain},
             {"lease_until", Kind::Plain}},
            true),
      table("task_history", "id",
            {{"id", Kind::Plain},
             {"task_id", Kind::Plain},
             {"role", Kind::Text},
             {"content", Kind::Text},
             {"created_at", Kind::Time}},
            true),
      table("traces", "id",
            {{"id", Kind::Plain},
             {"task_id", Kind::Plain},
             {"agent", Kind::Text},
             {"session_id", Kind::Text},
             {"prompt", Kind::Text},
             {"output", Kind::Text},
             {"status", Kind::Text},
             {"started_at", Kind::Time},
             {"finished_at", Kind::NullTime},
             {"tokens_input", Kind::Plain},
             {"tokens_output", Kind::Plain},
             {"tokens_reasoning", Kind::Plain},
             {"tokens_cache_read", Kind::Plain},
             {"tokens_cache_write", Kind::Plain},
             {"cost", Kind::Plain},
             {"criteria", Kind::Text}},
            true),
      table("task_run_cuts", "task_id",
            {{"task_id", Kind::Plain},
             {"clean_stop", Kind::Plain},
             {"cuts_in_row", Kind::Plain},
             {"resumes", Kind::Plain},
             {"resumed", Kind::Plain}},
            false),
      // In rowid order: the order the requests were first stored, which the new seq keeps.
      table("task_pull_requests", "rowid",
            {{"task_id", Kind::Plain},
             {"repo", Kind::Text},
             {"url", Kind::Text},
             {"error", Kind::Text},
             {"rounds", Kind::Plain},
             {"updated_at", Kind::Time},
             {"number", Kind::Plain},
             {"state", Kind::Text},
             {"seen_review", Kind::Plain},
             {"seen_line", Kind::Plain},
             {"seen_comment", Kind::Plain}},
            false),
      table("task_followups", "task_id", {{"task_id", Kind::Plain}, {"runs", Kind::Plain}, {"pending", Kind::Text}},
            false),
  };
  return t;
}

// A value as the target column takes it: times as whole seconds (SQLite files may hold text
// or real times), texts as valid UTF-8 (PostgreSQL refuses anything else).
base::Result<DBValue> convert(const Column& c, DBValue v) {
  switch (c.kind) {
    case Kind::Plain:
      return v;
    case Kind::Text: {
      // Stays empty for NULL, so a NULL in a text column arrives as an empty string. Numbers are
      // written out, so an integer 42 becomes "42".
      std::string s;
      if (auto* p = std::get_if<std::string>(&v)) s = std::move(*p);
      else if (auto* b = std::get_if<Blob>(&v)) s = std::move(b->bytes);
      else if (auto* i = std::get_if<int64_t>(&v)) s = std::to_string(*i);
      else if (auto* d = std::get_if<double>(&v)) s = base::Format("{}", *d);
      if (!base::IsValidUTF8(s)) s = base::ToValidUTF8(s);
      // A zero byte is valid UTF-8 and passes the test above, but PostgreSQL text cannot hold one.
      std::erase(s, '\0');
      return DBValue(std::move(s));
    }
    case Kind::Time: {
      SQLiteTime t;
      if (auto err = t.Scan(v)) return base::Fail(err);
      return DBValue(t.Value());
    }
    case Kind::NullTime: {
      NullSQLiteTime t;
      if (auto err = t.Scan(v)) return base::Fail(err);
      return t.Value();
    }
  }
  // Each kind returns inside the switch; this covers a value outside the enum.
  return v;
}

constexpr char kCountTasks[] = "SELECT count(*) FROM tasks";

}  // namespace

// All tables are written in one transaction, so an error or a cancelled context on the way leaves
// none of the copied rows in the target. The connections are used directly, without the stores'
// mutexes, as both stores are local to this call.
base::Result<CopyCounts> CopyStore(const base::ContextPtr& ctx, const std::string& fromFile, const std::string& toURL) {
  if (!IsPostgresURL(toURL)) return base::Fail(base::Err("{}: copy: the target is not a PostgreSQL URL", ErrDatabase));
  auto from = Open(ctx, fromFile);
  if (!from) return base::Fail(from.error());
  auto to = Open(ctx, toURL);
  if (!to) return base::Fail(to.error());
  Conn& src = *(*from)->conn_;
  Conn& dst = *(*to)->conn_;
  auto fail = [](const std::string& table, const base::Error& cause) {
    return base::Fail(base::Err("{}: copy {}: {}", ErrDatabase, table, cause));
  };
  {
    // A count gives one row even for an empty table, so anything but kRow is an error. The
    // enclosing block resets the statement before the transaction begins.
    auto st = dst.Prepare(kCountTasks);
    if (!st) return fail("tasks", st.error());
    if (st->Step() != kRow) return fail("tasks", dst.LastError());
    if (st->Int(0) != 0) return base::Fail(base::Err("{}: copy: the target store already holds tasks", ErrDatabase));
  }
  if (auto err = dst.Begin()) return fail("begin", err);
  // Created once Begin has succeeded. From here each early return rolls back, and since tx is
  // declared after the target store, it is destroyed while the connection still exists.
  Tx tx(dst);
  CopyCounts counts;
  for (const auto& t : tables()) {
    // Cancellation is looked at between tables, so a table already started is read to its end. A
    // null context is accepted.
    if (ctx && ctx->Done()) return fail(t.name, ctx->Err());
    auto in = src.Prepare(t.select.c_str());
    if (!in) return fail(t.name, in.error());
    int64_t n = 0;
    for (;;) {
      int rc = in->Step();
      if (rc == kDone) break;
      if (rc != kRow) return fail(t.name, src.LastError());
      // Holds the converted values until the insert has been stepped: binding does not copy text,
      // so a temporary would be gone by then.
      std::vector<DBValue> row;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        auto v = convert(t.columns[i], in->Value(static_cast<int>(i)));
        if (!v) return fail(base::Format("{} column {}", t.name, t.columns[i].name), v.error());
        row.push_back(std::move(*v));
      }
      auto out = dst.Prepare(t.insert.c_str());  // cached: borrowed again for each row
      if (!out) return fail(t.name, out.error());
      // Columns count from 0 and parameters from 1, so the value of column 0 goes to parameter 1.
      for (size_t i = 0; i < row.size(); ++i) out->BindValue(static_cast<int>(i + 1), row[i]);
      if (out->Step() != kDone) return fail(t.name, dst.LastError());
      ++n;
    }
    // Tables without rows are counted too, with 0, in the order of tables().
    counts.emplace_back(t.name, n);
    if (t.identity) {
      // Inserting explicit ids does not advance the sequence, so later inserts would meet ids
      // already in use. With false as the last argument the next id is exactly the value set: a
      // highest id of 41 gives 42, and an empty table gives 1.
      auto sql = base::Format("SELECT setval(pg_get_serial_sequence('{}', 'id'), "
                              "(SELECT coalesce(max(id), 0) + 1 FROM {}), false)",
                              t.name, t.name);
      // Run through Exec because sql is a local string, and Prepare needs text with static
      // storage.
      if (auto r = dst.Exec(sql.c_str())) return fail(t.name, r);
    }
  }
  // If the commit fails, tx still counts as open and its destructor sends the rollback.
  if (auto err = tx.Commit()) return fail("commit", err);
  (void)(*from)->Close();
  (void)(*to)->Close();
  return counts;
}

}  // namespace corvantis::storage
