/*
 * Checks what opening a store does to the file beneath it. A new file gets the full schema, an
 * older one gains its missing tables and columns with its rows kept, and a file that cannot serve
 * is refused with an error naming the failed step. The upgrade tests write an old file with plain
 * SQLite calls, close it, hand its path to Open, then look at the result through store operations
 * and, in places, a second raw connection. Tests on a new file take the store and raw connection
 * from StoreTest instead.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "store_fixture.h"

using namespace storetest;
using corvantis::base::Is;
using corvantis::storage::ErrDatabase;

namespace {

// The inner query sorts by cid, the column's position in the table, so the text shows physical
// order. That order tells a new file from an upgraded one, since SQLite appends an added column at
// the end.
std::string TaskColumns(sqlite3* db) {
  return Query(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('tasks') ORDER BY cid)");
}

// The name filter drops what SQLite makes for itself, such as sqlite_sequence for AUTOINCREMENT
// and the automatic indexes behind primary keys. Sorting by name keeps the result independent of
// the order in which objects were created.
std::string SchemaObjects(sqlite3* db) {
  return Query(db,
               "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
               "WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name)");
}

// A file another program left: sql run on a new file at path.
void MakeFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ works here because the helper returns void. A failure leaves this helper, not the
  // test that called it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Exec(db, sql);
  // Closed before the caller opens the store, so the store meets a finished file with no other
  // connection on it.
  sqlite3_close(db);
}

// The tasks table as far as every older file has it; each test adds the columns of its age.
constexpr char kOldTaskColumns[] =
    "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL DEFAULT '', goal TEXT NOT NULL DEFAULT '', repo TEXT NOT NULL DEFAULT '', "
    "why TEXT NOT NULL DEFAULT '', ac TEXT NOT NULL DEFAULT '', task_tag TEXT NOT NULL DEFAULT '', ";

}  // namespace

TEST_F(StoreTest, NewFileGetsSchemaAndPragmas) {
  sqlite3* db = *raw_;
  EXPECT_EQ(SchemaObjects(db),
            "idx_history_task,idx_outbox_pending,idx_tasks_approved,idx_tasks_chat,idx_tasks_status,idx_traces_started,"
            "idx_traces_task,"
            "outbox,repo_locks,schema_migrations,task_followups,task_history,task_pull_requests,task_run_cuts,tasks,"
            "traces,workers");
  // In a new file repos stands before status, and steps follows updated_at. The upgrade test below
  // expects another order for the same set of columns.
  EXPECT_EQ(TaskColumns(db),
            "id,chat_id,title,goal,repo,why,ac,task_tag,repos,status,created_at,updated_at,steps,owner,attempt,"
            "lease_until");
  EXPECT_EQ(Query(db, "SELECT group_concat(version, ',') FROM schema_migrations"), "1,2,3,4,5,6");
  EXPECT_EQ(Query(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('traces') ORDER BY cid)"),
            "id,task_id,agent,session_id,prompt,output,status,started_at,finished_at,tokens_input,tokens_output,"
            "tokens_reasoning,tokens_cache_read,tokens_cache_write,cost,criteria");
  // The column name is quoted because NOTNULL is an SQL keyword. "0" means NULL is allowed, so a
  // trace can exist before it has an end time.
  EXPECT_EQ(Query(db, "SELECT \"notnull\" FROM pragma_table_info('traces') WHERE name = 'finished_at'"), "0");
  // dflt_value holds the default as SQL text, not its value: the string keeps its quotes, and
  // unixepoch() below appears as an unevaluated call.
  EXPECT_EQ(Query(db, "SELECT dflt_value FROM pragma_table_info('tasks') WHERE name = 'status'"), "'draft'");
  EXPECT_EQ(Query(db, "SELECT dflt_value FROM pragma_table_info('tasks') WHERE name = 'created_at'"), "unixepoch()");

  // WAL mode is recorded in the database file, so the test's own connection can see it. Foreign
  // keys and the busy timeout belong to one connection, so they have to be shown by behaviour.
  EXPECT_EQ(Query(db, "PRAGMA journal_mode"), "wal");
  // The store's connection settings show in what it does: a row for a task that is not there is
  // refused (foreign keys), and a write waits out another connection's lock (busy timeout).
  EXPECT_TRUE(Is(store_->AppendHistory(ctx_, 999, "user", "x"), ErrDatabase));
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the store
  // is certain to find the file locked.
  Exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Exec("COMMIT");
  });
  // Blocks on this thread until the helper thread commits, about 200 ms later. Without a busy
  // timeout the insert would fail at once and NewTask would report it.
  NewTask("busy");
  // Joined before the next query, so raw_ is not used from two threads at once. A std::thread
  // destroyed while still joinable would also end the process.
  release.join();
  EXPECT_EQ(Query("SELECT count(*) FROM tasks WHERE chat_id = 'busy'"), "1");

  // Defaults of the schema itself, for rows another writer inserts with few columns.
  Exec("INSERT INTO tasks (chat_id) VALUES ('7')");
  EXPECT_EQ(Query("SELECT status || '|' || repos || '|' || steps || '|' || (created_at > 0) FROM tasks"), "draft|||1");
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  auto t = NewTask("1", "kept");
  // sqlite_master keeps the SQL text of the schema, and SQLite rewrites that text when a column is
  // added. Comparing it catches a repeated migration that a list of names could miss.
  std::string before = Query("SELECT group_concat(sql, ';') FROM sqlite_master");
  // The fixture's store stays open meanwhile, so this also shows two stores on one file at the
  // same time.
  auto again = corvantis::storage::Open(ctx_, path_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Query("SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  auto got = (*again)->GetTask(ctx_, t.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Title, "kept");
  // Close returns an error value that is true on failure, hence EXPECT_FALSE. This closes the
  // second store; TearDown closes the fixture's.
  EXPECT_FALSE((*again)->Close());
}

TEST(StoreOpen, UpgradesFileWithoutReposAndSteps) {
  TempDir tmp("store");
  const fs::path& dir = tmp.Path();
  std::string path = (dir / "old.db").string();
  // kOldTaskColumns ends inside the column list after a comma, so the text added here must supply
  // the last columns and the closing parenthesis. The row sets its own times to show later that
  // upgrading leaves them alone.
  MakeFile(path, std::string(kOldTaskColumns) +
                 "status TEXT NOT NULL DEFAULT 'draft', created_at INTEGER NOT NULL DEFAULT (unixepoch()), "
                 "updated_at INTEGER NOT NULL DEFAULT (unixepoch()));"
                 "INSERT INTO tasks (chat_id, title, repo, status, created_at, updated_at) "
                 "VALUES ('5', 'old', 'legacy-repo', 'collecting', 1700000000, 1700000001);");
  auto ctx = corvantis::base::Background();
  auto s = corvantis::storage::Open(ctx, path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  testutil::SqliteConn db(path);
  // The added columns follow updated_at, unlike in a new file where repos precedes status. Code
  // that read tasks by column position would therefore mix up fields in one of the two layouts.
  EXPECT_EQ(TaskColumns(db),
            "id,chat_id,title,goal,repo,why,ac,task_tag,status,created_at,updated_at,repos,steps,owner,attempt,lease_until");
  // "|" means both added columns hold empty text. A NULL in either would make the whole expression
  // NULL, and Query would return "<null>".
  EXPECT_EQ(Query(db, "SELECT repos || '|' || steps FROM tasks"), "|");
  EXPECT_EQ(SchemaObjects(db),
            "idx_history_task,idx_outbox_pending,idx_tasks_approved,idx_tasks_chat,idx_tasks_status,idx_traces_started,"
            "idx_traces_task,"
            "outbox,repo_locks,schema_migrations,task_followups,task_history,task_pull_requests,task_run_cuts,tasks,"
            "traces,workers");

  // The old row is in 'collecting', which is not a final status, so it still counts as the chat's
  // active task.
  auto t = (*s)->GetActiveTaskByChatID(ctx, "5");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Title, "old");
  EXPECT_TRUE(t->Repos.empty());
  // With repos empty, EffectiveRepos falls back to the single repo column, so a task from before
  // the list keeps its repository.
  EXPECT_EQ(t->EffectiveRepos(), std::vector<std::string>{"legacy-repo"});
  EXPECT_EQ(t->CreatedAt.Unix(), 1700000000);
  EXPECT_EQ(t->UpdatedAt.Unix(), 1700000001);

  // The upgraded table takes full rows.
  t->Repos = {"a"};
  t->Status = "ready";
  // The status change from collecting to ready is logged. This test has no fixture to capture the
  // log, so it installs the capture and restores it itself.
  auto log = LogCapture::Install();
  EXPECT_FALSE((*s)->UpdateTask(ctx, *t));
  log->Restore();
  EXPECT_EQ(Query(db, "SELECT repos FROM tasks"), R"(["a"])");
  EXPECT_FALSE((*s)->Close());
}

// A file whose traces predate usage gains the columns in place; its old rows read as nothing spent.
TEST(StoreOpen, UpgradesTracesWithoutUsage) {
  TempDir tmp("store");
  std::string path = (tmp.Path() / "old.db").string();
  // This tasks table already has repos and steps, while traces stops at finished_at, before the
  // token, cost and criteria columns.
  MakeFile(path, std::string(kOldTaskColumns) +
                 "repos TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'draft', "
                 "created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()), "
                 "steps TEXT NOT NULL DEFAULT '');"
                 "CREATE TABLE traces (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL REFERENCES "
                 "tasks(id) ON DELETE CASCADE, agent TEXT NOT NULL DEFAULT '', session_id TEXT NOT NULL DEFAULT '', "
                 "prompt TEXT NOT NULL DEFAULT '', output TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'running', "
                 "started_at INTEGER NOT NULL DEFAULT (unixepoch()), finished_at INTEGER);"
                 "INSERT INTO tasks (chat_id, title, status) VALUES ('5', 'old', 'failed');"
                 "INSERT INTO traces (task_id, agent, output, status, started_at, finished_at) "
                 "VALUES (1, 'dev', 'done', 'success', 1700000000, 1700000100);");
  auto ctx = corvantis::base::Background();
  auto s = corvantis::storage::Open(ctx, path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The first AUTOINCREMENT id in a new file is 1, so the task inserted above can be named
  // directly.
  auto traces = (*s)->GetTraces(ctx, 1);
  ASSERT_TRUE(traces.has_value()) << traces.error().Message();
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ((*traces)[0].Output, "done");
  EXPECT_EQ((*traces)[0].Usage, corvantis::model::Usage{});
  // The old row takes figures like a new one, and the task's sum sees them.
  const corvantis::model::Usage u{10, 20, 3, 40, 5, 0.5};
  EXPECT_FALSE((*s)->UpdateTraceUsage(ctx, (*traces)[0].ID, u));
  // The task has one trace, so the sum must equal u exactly. The cost of 0.5 has an exact binary
  // form, so no rounding disturbs the comparison.
  EXPECT_EQ((*s)->GetTaskUsage(ctx, 1), u);
  EXPECT_FALSE((*s)->Close());
  // Opening the upgraded file again changes nothing.
  auto again = corvantis::storage::Open(ctx, path);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->GetTaskUsage(ctx, 1), u);
  EXPECT_FALSE((*again)->Close());
}

TEST(StoreOpen, Failures) {
  TempDir tmp("store");
  const fs::path& dir = tmp.Path();
  auto ctx = corvantis::base::Background();

  // SQLite can create a missing file but not missing directories, so this fails in the open step
  // itself.
  auto missingDir = corvantis::storage::Open(ctx, (dir / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_TRUE(Is(missingDir.error(), ErrDatabase));
  EXPECT_EQ(missingDir.error().Message(), "S4: database error: open: unable to open database file");

  std::string garbage = (dir / "garbage.db").string();
  std::ofstream(garbage) << std::string(4096, 'x');
  auto notDB = corvantis::storage::Open(ctx, garbage);
  ASSERT_FALSE(notDB.has_value());
  EXPECT_TRUE(Is(notDB.error(), ErrDatabase));
  EXPECT_EQ(notDB.error().Message(),
            "S4: database error: pragma \"PRAGMA journal_mode=WAL\": file is not a database");

  // A foreign table under the same name: the script's index on chat_id cannot be built.
  std::string foreign = (dir / "foreign.db").string();
  MakeFile(foreign, "CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT)");
  auto badSchema = corvantis::storage::Open(ctx, foreign);
  ASSERT_FALSE(badSchema.has_value());
  EXPECT_TRUE(Is(badSchema.error(), ErrDatabase));
  EXPECT_EQ(badSchema.error().Message(), "S4: database error: migrate: no such column: chat_id");
}

TEST(StoreOpen, UpgradesPullRequestsWithoutTheirWatch) {
  TempDir tmp("store");
  std::string path = (tmp.Path() / "old.db").string();
  // Here task_pull_requests already exists in an older shape, so opening has to extend that table
  // as well as tasks.
  MakeFile(path, std::string(kOldTaskColumns) +
                     "status TEXT NOT NULL DEFAULT 'draft', created_at INTEGER NOT NULL DEFAULT (unixepoch()), "
                     "updated_at INTEGER NOT NULL DEFAULT (unixepoch()));"
                     "INSERT INTO tasks (chat_id, status) VALUES ('5', 'success');"
                     "CREATE TABLE task_pull_requests (task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, "
                     "repo TEXT NOT NULL, url TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', "
                     "rounds INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT (unixepoch()), "
                     "PRIMARY KEY (task_id, repo));"
                     "INSERT INTO task_pull_requests (task_id, repo, url, rounds) VALUES (1, 'svc', 'https://h/p/3', 2);");
  auto ctx = corvantis::base::Background();
  auto s = corvantis::storage::Open(ctx, path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto prs = (*s)->GetPullRequests(ctx, 1);
  ASSERT_TRUE(prs) << prs.error().Message();
  // The initializer gives four values and leaves any further fields at their defaults, so equality
  // also requires columns added by the upgrade to read as defaults.
  EXPECT_EQ(*prs, (std::vector<corvantis::storage::PullRequestRecord>{{"svc", "https://h/p/3", "", 2}}));
  // Its number is not known yet: not watched until a retry or a run stores it.
  EXPECT_TRUE((*s)->ListWatchedPullRequests(ctx)->empty());
  EXPECT_FALSE((*s)->Close());
}
