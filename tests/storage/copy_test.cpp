// Moving a one-machine store to PostgreSQL keeps every task with all it carries.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/error.h"
#include "storage/storage.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/sqlite_conn.h"
#include "testutil/temp_dir.h"

namespace {

using namespace corvantis;

// The source file is filled through the store's own calls and a little raw SQL, moved once into an
// empty database, and read back through a newly opened Storage. A second move then has to fail.
TEST(CopyStore, MovesEveryRowAndTheNextIdsGoOn) {
  CORVANTIS_PG_SERVER_OR_SKIP(pg);
  auto log = testutil::LogCapture::Install();
  auto ctx = base::Background();
  testutil::TempDir dir("copy");
  const std::string file = (dir.Path() / "tasks.db").string();
  // The ids outlive the block because the target is asked for the same numbers: a copy keeps ids
  // and does not hand out new ones.
  int64_t a = 0, b = 0;
  {
    auto s = storage::Open(ctx, file);
    ASSERT_TRUE(s.has_value());
    storage::Task t;
    t.ChatID = "7";
    t.Title = "Первая";
    t.Repos = {"web"};
    a = *(*s)->CreateTask(ctx, t);
    // This task is deleted before u is created, so the hole lies between a and b. A copy that
    // numbered rows afresh would then put b's data under another id.
    storage::Task gone;
    ASSERT_TRUE((*s)->CreateTask(ctx, gone).has_value());
    ASSERT_FALSE((*s)->DeleteTask(ctx, gone.ID));  // a gap in the ids
    storage::Task u;
    u.ChatID = "7";
    b = *(*s)->CreateTask(ctx, u);
    ASSERT_FALSE((*s)->AppendHistory(ctx, a, "user", "привет"));
    storage::Trace tr{.TaskID = a, .Agent = "reviewer", .Output = "ok"};
    ASSERT_TRUE((*s)->AppendTrace(ctx, tr).has_value());
    ASSERT_FALSE((*s)->UpdateTraceUsage(ctx, tr.ID, {.Input = 3, .Cost = 0.25}));
    ASSERT_FALSE((*s)->UpdateTraceStatus(ctx, tr.ID, "success"));
    // The answers sit on a "reviewer" trace because LastReviewCriteria reads only that agent's
    // traces.
    ASSERT_FALSE((*s)->SetTraceCriteria(ctx, tr.ID, {{.N = 1, .Text = "c", .Met = true, .Answered = true, .Note = ""}}));
    ASSERT_FALSE((*s)->PutPullRequest(ctx, a, {.Repo = "web", .URL = "http://h/pr/1", .Rounds = 2, .Number = 1}));
    // 1 << 40 is 1099511627776, too large for a 32-bit column, so the target has to keep this
    // figure in a 64-bit one.
    ASSERT_FALSE((*s)->SetPullRequestWatch(ctx, a, "web", {"", 11, 12, int64_t{1} << 40}));
    // UpdateTask accepts only permitted transitions, so the task walks through each status in turn
    // before the follow-up is started.
    for (const char* status : {"collecting", "ready", "approved", "running", "success"}) {
      t.Status = status;
      ASSERT_FALSE((*s)->UpdateTask(ctx, t)) << status;
    }
    ASSERT_FALSE((*s)->StartFollowUp(ctx, a, "поправь", {}));
    ASSERT_FALSE((*s)->PutPullRequest(ctx, a, {.Repo = "api", .Error = "403"}));
    // What older versions or outside hands left: a time as text, a stray byte in a message.
    testutil::SqliteConn db(file);
    // Noon at +02:00 is 10:00 UTC, which is 1714557600 in Unix seconds. The byte FF is never valid
    // in UTF-8, and a PostgreSQL text column in that encoding would refuse it.
    ASSERT_EQ(sqlite3_exec(db,
                           ("UPDATE tasks SET created_at = '2024-05-01T12:00:00+02:00' WHERE id = " + std::to_string(b) +
                            "; INSERT INTO task_history (task_id, role, content) VALUES (" + std::to_string(b) +
                            ", 'user', 'x' || CAST(X'FF' AS TEXT))")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_FALSE((*s)->Close());
  }

  const std::string url = pg->NewDatabase();
  auto counts = storage::CopyStore(ctx, file, url);
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  // The deleted task is not counted. The two history rows are "привет" on a and the raw insert on
  // b, and an empty table is still listed, with 0.
  EXPECT_EQ(*counts, (storage::CopyCounts{{"tasks", 2}, {"task_history", 2}, {"traces", 1}, {"task_run_cuts", 0},
                                          {"task_pull_requests", 2}, {"task_followups", 1}}));

  auto s = storage::Open(ctx, url);
  ASSERT_TRUE(s.has_value());
  auto ta = (*s)->GetTask(ctx, a);
  ASSERT_TRUE(ta.has_value());
  EXPECT_EQ(ta->Title, "Первая");
  EXPECT_EQ(ta->Repos, std::vector<std::string>{"web"});
  EXPECT_EQ((*s)->GetTask(ctx, b)->CreatedAt.Unix(), 1714557600);
  EXPECT_EQ((*s)->GetHistory(ctx, a)->at(0).Content, "привет");
  // The stray byte arrives as U+FFFD, three bytes in UTF-8, and the "x" before it is kept.
  EXPECT_EQ((*s)->GetHistory(ctx, b)->at(0).Content, "x\xEF\xBF\xBD");
  EXPECT_EQ((*s)->GetTaskUsage(ctx, a)->Input, 3);
  EXPECT_EQ((*s)->LastReviewCriteria(ctx, a)->size(), 1u);
  auto prs = (*s)->GetPullRequests(ctx, a);
  ASSERT_EQ(prs->size(), 2u);
  EXPECT_EQ((*prs)[0], (storage::PullRequestRecord{"web", "http://h/pr/1", "", 2, 1, {"", 11, 12, int64_t{1} << 40}}));
  EXPECT_EQ(*(*s)->GetFollowUp(ctx, a), (storage::FollowUp{1, "поправь"}));
  EXPECT_EQ((*prs)[1].Repo, "api");
  storage::Task next;
  ASSERT_TRUE((*s)->CreateTask(ctx, next).has_value());
  // Rows inserted with explicit ids do not advance a PostgreSQL sequence, so the copy has to move
  // it past b or new tasks would run into copied ones.
  EXPECT_GT(next.ID, b);
  ASSERT_FALSE((*s)->Close());

  // A second move into the now filled store is refused and changes nothing.
  auto again = storage::CopyStore(ctx, file, url);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "S4: database error: copy: the target store already holds tasks");
  // Three are the copied a and b plus next, created after the move.
  EXPECT_EQ(pg->Query("SELECT count(*) FROM tasks", url), "3");
  log->Restore();
}

}  // namespace
