// Runs cut off before they ended: the record of each task's cuts, the recovery of a task found
// "running" at start, and files of an older schema brought up to date in place.
#include "base/error.h"
#include "store_fixture.h"

using namespace storetest;
using corvantis::base::Is;
using corvantis::storage::ErrInvalidTransition;
using corvantis::storage::ErrTaskNotFound;
using corvantis::storage::RunCuts;

namespace {

// A fixed moment handed to the recovery, so the tests can check the times it writes exactly
// instead of against the clock.
const corvantis::storage::SQLiteTime kRestart = corvantis::storage::SQLiteTime::FromUnix(1700000000);

}  // namespace

// Three traces mark the limits of a recovery: one of this task that has ended, one still open, and
// an open one of another running task. Only the second may change.
TEST_F(StoreTest, RecoverTakesARunningTaskBackAndClosesOnlyItsOpenTraces) {
  auto task = NewTask("7");
  auto other = NewTask("8");
  ForceStatus(task.ID, "running");
  ForceStatus(other.ID, "running");
  storage::Trace done{.TaskID = task.ID, .Agent = "dev"};
  storage::Trace open{.TaskID = task.ID, .Agent = "reviewer"};
  storage::Trace otherOpen{.TaskID = other.ID, .Agent = "dev"};
  // The loop goes over pointers so that AppendTrace fills in the ids of these three records and
  // not of copies.
  for (auto* t : {&done, &open, &otherOpen}) ASSERT_TRUE(store_->AppendTrace(ctx_, *t).has_value());
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, done.ID, "готово"));
  ASSERT_FALSE(store_->UpdateTraceStatus(ctx_, done.ID, "success"));
  // Output written before the cut must survive, with the note added to it.
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, open.ID, "частично"));

  const RunCuts cuts{.CleanStop = false, .CutsInRow = 1, .Resumes = 1, .Resumed = true};
  // One call moves the task to "approved", stores the cut record and closes the open traces, and
  // it returns how many traces it closed.
  auto closed = store_->RecoverCutRun(ctx_, task.ID, "approved", cuts, "прервано перезапуском", kRestart);
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_EQ(*closed, 1);

  // updated_at is the moment passed in, not the time of the call.
  EXPECT_EQ(Query("SELECT status || '|' || updated_at FROM tasks WHERE id = " + std::to_string(task.ID)),
            "approved|1700000000");
  // The ended trace keeps the finish time it got from the clock, so that is read from its row. The
  // open one becomes "failed" with the note on a new line after its output and the given moment as
  // its finish.
  EXPECT_EQ(Query("SELECT group_concat(agent || ':' || status || ':' || output || ':' || ifnull(finished_at, '-'), ';') "
                  "FROM (SELECT * FROM traces WHERE task_id = " + std::to_string(task.ID) + " ORDER BY id)"),
            "dev:success:готово:" + Query("SELECT finished_at FROM traces WHERE id = " + std::to_string(done.ID)) +
                ";reviewer:failed:частично\nпрервано перезапуском:1700000000");
  EXPECT_EQ(Query("SELECT status || ':' || ifnull(finished_at, '-') FROM traces WHERE id = " +
                  std::to_string(otherOpen.ID)),
            "running:-");
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = " + std::to_string(other.ID)), "running");
  auto got = store_->GetRunCuts(ctx_, task.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, cuts);
  // The status change is logged as well, so a task that went backwards can be explained from the
  // log.
  EXPECT_NE(log_->Text().find("task " + std::to_string(task.ID) + ": status \"running\" → \"approved\""),
            std::string::npos)
      << log_->Text();

  // The way back to "approved" belongs to the recovery alone: an ordinary update cannot take it.
  storage::Task again = *store_->GetTask(ctx_, other.ID);
  again.Status = "approved";
  // The other task is still "running", which makes this the same step the recovery has just taken
  // for the first one.
  EXPECT_TRUE(Is(store_->UpdateTask(ctx_, again), ErrInvalidTransition));
}

// The first two cases fail on the stored status, the last two on the target: from "running" a
// recovery leads neither to "collecting" nor to "closed".
TEST_F(StoreTest, RecoverRefusesTasksNotRunningAndChangesNothing) {
  struct Case {
    const char* stored;
    const char* to;
  };
  for (const Case& c : {Case{"approved", "approved"}, Case{"failed", "approved"}, Case{"running", "collecting"},
                        Case{"running", "closed"}}) {
    SCOPED_TRACE(std::string(c.stored) + " → " + c.to);
    auto task = NewTask("7");
    ForceStatus(task.ID, c.stored);
    storage::Trace open{.TaskID = task.ID, .Agent = "dev"};
    ASSERT_TRUE(store_->AppendTrace(ctx_, open).has_value());

    // CutsInRow is 1 so that a record written despite the refusal would differ from the empty one
    // expected below.
    auto closed = store_->RecoverCutRun(ctx_, task.ID, c.to, RunCuts{.CutsInRow = 1}, "x", kRestart);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(Is(closed.error(), ErrInvalidTransition)) << closed.error().Message();
    EXPECT_EQ(closed.error().Message(), std::string("S3: invalid status transition: ") + c.stored + " → " + c.to +
                                            " for task " + std::to_string(task.ID));
    // The task, its open trace and its cut record are checked in turn, because a refusal that came
    // too late could leave one of them changed.
    EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = " + std::to_string(task.ID)), c.stored);
    EXPECT_EQ(Query("SELECT status FROM traces WHERE id = " + std::to_string(open.ID)), "running");
    EXPECT_EQ(*store_->GetRunCuts(ctx_, task.ID), RunCuts{});
  }
  // A missing task is reported as not found and not as a bad transition, since there is no stored
  // status to name.
  auto missing = store_->RecoverCutRun(ctx_, 999, "approved", RunCuts{}, "x", kRestart);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrTaskNotFound));
  // The refused transactions were rolled back: the connection takes the next write.
  auto task = NewTask("9");
  ForceStatus(task.ID, "running");
  // "failed" is the other target a recovery accepts. A transaction left open by a refusal would
  // get in the way of this one, as SQLite does not nest BEGIN.
  EXPECT_TRUE(store_->RecoverCutRun(ctx_, task.ID, "failed", RunCuts{}, "x", kRestart).has_value());
}

TEST_F(StoreTest, CleanStopIsMarkedOnlyOnRunningTasksAndAnEndedRunResetsTheCount) {
  auto running = NewTask("7");
  auto approved = NewTask("7");
  ForceStatus(running.ID, "running");
  ForceStatus(approved.ID, "approved");

  // The fallback is the opposite of the expected answer, so a failed call cannot pass for a
  // correct one. The same holds for value_or(false) where true is expected.
  EXPECT_EQ(store_->MarkCleanStop(ctx_, approved.ID).value_or(true), false);
  // A task without a record reads as the default RunCuts and not as an error.
  EXPECT_EQ(*store_->GetRunCuts(ctx_, approved.ID), RunCuts{});
  EXPECT_EQ(store_->MarkCleanStop(ctx_, running.ID).value_or(false), true);
  EXPECT_EQ(*store_->GetRunCuts(ctx_, running.ID), RunCuts{.CleanStop = true});

  // A record with counted cuts keeps them when marked, and loses them (not the resumes) when a
  // run ends on its own.
  ASSERT_TRUE(store_
                  ->RecoverCutRun(ctx_, running.ID, "approved",
                                  RunCuts{.CutsInRow = 2, .Resumes = 3, .Resumed = true}, "x", kRestart)
                  .has_value());
  // The recovery left the task "approved", where a mark would be refused, so it has to be running
  // again first.
  ForceStatus(running.ID, "running");
  ASSERT_EQ(store_->MarkCleanStop(ctx_, running.ID).value_or(false), true);
  // The recovery replaced the whole record and with it the earlier mark. Marking again sets
  // CleanStop alone and leaves the counts of 2 and 3 as they were.
  EXPECT_EQ(*store_->GetRunCuts(ctx_, running.ID),
            (RunCuts{.CleanStop = true, .CutsInRow = 2, .Resumes = 3, .Resumed = true}));
  EXPECT_FALSE(store_->EndRunCuts(ctx_, running.ID));
  // A run that ended on its own clears CleanStop, CutsInRow and Resumed, while Resumes stays at 3
  // for the life of the task.
  EXPECT_EQ(*store_->GetRunCuts(ctx_, running.ID), RunCuts{.Resumes = 3});

  // The record goes with its task.
  ASSERT_FALSE(store_->DeleteTask(ctx_, running.ID));
  // The count covers the whole table, so it also shows that the refused mark on the approved task
  // left no row behind.
  EXPECT_EQ(Query("SELECT count(*) FROM task_run_cuts"), "0");
}

// A file written before the cut record existed (and before repos and steps) is brought up to
// date in place: its rows stay, and a task it left "running" can be taken up.
TEST(StoreMigration, OldFileGainsTheCutRecordInPlace) {
  TempDir tmp("store");
  const fs::path& dir = tmp.Path();
  const std::string path = (dir / "old.db").string();
  {
    // The file is built with plain sqlite3 calls because storage::Open would create today's schema
    // at once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    storetest::Exec(db, R"sql(
      CREATE TABLE tasks (
        id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',
        goal TEXT NOT NULL DEFAULT '', repo TEXT NOT NULL DEFAULT '', why TEXT NOT NULL DEFAULT '',
        ac TEXT NOT NULL DEFAULT '', task_tag TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'draft',
        created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()));
      CREATE TABLE task_history (
        id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
        role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT (unixepoch()));
      CREATE TABLE traces (
        id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
        agent TEXT NOT NULL DEFAULT '', session_id TEXT NOT NULL DEFAULT '', prompt TEXT NOT NULL DEFAULT '',
        output TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'running',
        started_at INTEGER NOT NULL DEFAULT (unixepoch()), finished_at INTEGER);
      INSERT INTO tasks (chat_id, title, repo, task_tag, status) VALUES ('7', 'старая', 'api', 'abc', 'running');
      INSERT INTO traces (task_id, agent) VALUES (1, 'dev');
    )sql");
    // The raw connection is closed before the store opens the file, so it can hold no lock that
    // would block the upgrade.
    sqlite3_close(db);
  }
  auto ctx = base::Background();
  // Round 0 upgrades the file and recovers the task, and round 1 reads what that left on disk.
  for (int round = 0; round < 2; ++round) {  // the second open finds everything in place
    SCOPED_TRACE(round);
    auto st = storage::Open(ctx, path);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto store = *st;
    // Ordering by cid lists the columns in table order, so a missing, extra or misplaced one shows
    // up in either round.
    EXPECT_EQ(storetest::Query(testutil::SqliteConn(path), "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                                            "pragma_table_info('task_run_cuts') ORDER BY cid)"),
              "task_id,clean_stop,cuts_in_row,resumes,resumed");
    EXPECT_EQ(storetest::Query(testutil::SqliteConn(path), "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                                            "pragma_table_info('task_pull_requests') ORDER BY cid)"),
              "task_id,repo,url,error,rounds,updated_at,number,state,seen_review,seen_line,seen_comment");
    // The task was the first row of its table and therefore has id 1.
    auto task = store->GetTask(ctx, 1);
    ASSERT_TRUE(task.has_value()) << task.error().Message();
    EXPECT_EQ(task->Title, "старая");
    // The old row has only the single repo column, filled with "api", and EffectiveRepos presents
    // it as a list of one.
    EXPECT_EQ(task->EffectiveRepos(), std::vector<std::string>{"api"});
    if (round == 0) {
      EXPECT_EQ(task->Status, "running");
      EXPECT_EQ(*store->GetRunCuts(ctx, 1), RunCuts{});
      auto closed = store->RecoverCutRun(ctx, 1, "approved", RunCuts{.CutsInRow = 1, .Resumes = 1, .Resumed = true},
                                         "прервано перезапуском", kRestart);
      ASSERT_TRUE(closed.has_value()) << closed.error().Message();
      // The old trace was inserted without a status and took the default "running", so it counts
      // as the one open trace.
      EXPECT_EQ(*closed, 1);
    } else {
      EXPECT_EQ(task->Status, "approved");
      // The record written in round 0 must survive the second open; an upgrade that created the
      // table anew would show an empty one.
      EXPECT_EQ(*store->GetRunCuts(ctx, 1), (RunCuts{.CutsInRow = 1, .Resumes = 1, .Resumed = true}));
    }
    // Closing ends the round, so the next Open starts from the file and not from a store still in
    // use.
    EXPECT_FALSE(store->Close());
  }
}
