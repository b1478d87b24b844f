/*
 * These tests run a task's message history and agent traces through the store and compare what
 * comes back with what was written. Each one creates its tasks first, since history and traces
 * hang on a task by foreign key, then writes through store_ and reads back through it or by raw
 * SQL. Raw SQL also sets what the calls do not offer, such as an old start time or an unreadable
 * one. Many tests keep a second task beside the first to show that a call stays within its own
 * task.
 */
#include "base/error.h"
#include "store_fixture.h"

using namespace storetest;
using corvantis::base::Is;
using corvantis::storage::ErrDatabase;
using corvantis::storage::ErrTraceNotFound;
using corvantis::storage::HistoryMsg;
using corvantis::storage::Trace;

namespace {

// ID, Status and StartedAt are left out because AppendTrace sets them on the record it is given.
Trace MakeTrace(int64_t taskID, const std::string& agent, const std::string& prompt) {
  Trace t;
  t.TaskID = taskID;
  t.Agent = agent;
  t.Prompt = prompt;
  return t;
}

// Prompts double as row labels, so an expected order can be written as a list of words.
std::vector<std::string> Prompts(const std::vector<Trace>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Prompt);
  return out;
}

}  // namespace

TEST_F(StoreTest, HistoryKeepsInsertionOrder) {
  auto t = NewTask("1");
  auto other = NewTask("2");
  auto empty = store_->GetHistory(ctx_, t.ID);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The empty message must come back as a message, and the one with a line break and both kinds of
  // quotes must come back unchanged, which holds only if content is never pasted into the SQL
  // text.
  const std::vector<HistoryMsg> want = {
      {"user", "привет"}, {"assistant", "Какой репозиторий?"}, {"user", ""}, {"user", "line1\nline2 'quoted' \"x\""}};
  for (const auto& m : want) {
    ASSERT_FALSE(store_->AppendHistory(ctx_, t.ID, m.Role, m.Content));
    // One foreign message follows each of ours, so the task's rows are not adjacent in the table
    // and a read that forgot the task filter would show "noise".
    ASSERT_FALSE(store_->AppendHistory(ctx_, other.ID, "user", "noise"));
  }
  auto got = store_->GetHistory(ctx_, t.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);

  ASSERT_FALSE(store_->ClearHistory(ctx_, t.ID));
  EXPECT_TRUE(store_->GetHistory(ctx_, t.ID)->empty());
  // The other task received one message for each entry of want, so its count is the same and must
  // survive the clearing.
  EXPECT_EQ(store_->GetHistory(ctx_, other.ID)->size(), want.size());
  EXPECT_FALSE(store_->ClearHistory(ctx_, t.ID)) << "clearing nothing is fine";
}

TEST_F(StoreTest, HistoryOfMissingTaskIsRefused) {
  // The refusal comes from the database's foreign key. SQLite leaves these checks off by default,
  // so this also shows that the store's connection has them on.
  auto err = store_->AppendHistory(ctx_, 12345, "user", "hi");
  EXPECT_TRUE(Is(err, ErrDatabase));
  EXPECT_EQ(err.Message(), "S4: database error: append history: FOREIGN KEY constraint failed");
}

// Both tasks share chat "1", so a delete that went by chat instead of id would take the second
// task's rows too and the totals of 1 below would fail.
TEST_F(StoreTest, DeleteTaskCascades) {
  auto t = NewTask("1");
  auto keep = NewTask("1");
  for (auto id : {t.ID, keep.ID}) {
    ASSERT_FALSE(store_->AppendHistory(ctx_, id, "user", "x"));
    auto tr = MakeTrace(id, "dev", "p");
    ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
  }
  ASSERT_FALSE(store_->DeleteTask(ctx_, t.ID));
  std::string id = std::to_string(t.ID);
  EXPECT_EQ(Query("SELECT count(*) FROM tasks WHERE id = " + id), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM task_history WHERE task_id = " + id), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM traces WHERE task_id = " + id), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM task_history"), "1");
  EXPECT_EQ(Query("SELECT count(*) FROM traces"), "1");
  // Deleting a task that is gone is an error, unlike clearing an empty history.
  EXPECT_TRUE(Is(store_->DeleteTask(ctx_, t.ID), corvantis::storage::ErrTaskNotFound));
}

TEST_F(StoreTest, TraceLifecycle) {
  auto task = NewTask("1");
  auto tr = MakeTrace(task.ID, "dev", "do it");
  // A new trace starts as "running" whatever the caller put in Status, while an Output given up
  // front is kept.
  tr.Status = "failed";
  tr.Output = "early";
  auto id = store_->AppendTrace(ctx_, tr);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(tr.ID, *id);
  EXPECT_EQ(tr.Status, "running");
  EXPECT_FALSE(tr.StartedAt.IsZero());

  auto fresh = store_->GetLatestTrace(ctx_, task.ID, "dev");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(fresh->Status, "running");
  EXPECT_FALSE(fresh->FinishedAt.Valid);
  EXPECT_EQ(fresh->Output, "early");
  // Times are compared as whole Unix seconds, so a fraction lost on the way through the row does
  // not matter.
  EXPECT_EQ(fresh->StartedAt.Unix(), tr.StartedAt.Unix());
  EXPECT_EQ(Query("SELECT finished_at FROM traces"), "<null>");

  ASSERT_FALSE(store_->UpdateTraceSessionID(ctx_, tr.ID, "ses_1"));
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, tr.ID, "done: 3 files"));
  ASSERT_FALSE(store_->UpdateTraceStatus(ctx_, tr.ID, "success"));
  auto done = store_->GetTraces(ctx_, task.ID);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  ASSERT_EQ(done->size(), 1u);
  const Trace& d = done->front();
  EXPECT_EQ(d.ID, tr.ID);
  EXPECT_EQ(d.TaskID, task.ID);
  EXPECT_EQ(d.Agent, "dev");
  EXPECT_EQ(d.SessionID, "ses_1");
  EXPECT_EQ(d.Prompt, "do it");
  EXPECT_EQ(d.Output, "done: 3 files");
  EXPECT_EQ(d.Status, "success");
  ASSERT_TRUE(d.FinishedAt.Valid);
  // A trace may start and finish within the same second, so equal times are allowed.
  EXPECT_GE(d.FinishedAt.Time.Unix(), d.StartedAt.Unix());
  // Times are stored as integers so that SQL compares and sorts them as numbers; in SQLite any
  // text sorts after any integer.
  EXPECT_EQ(Query("SELECT typeof(finished_at) FROM traces"), "integer");
}

// Usage is stored as whole figures (a second write replaces, never adds); a task sums its own
// traces, a period sums every task's traces started in it.
TEST_F(StoreTest, TraceUsageAndItsSums) {
  auto a = NewTask("1");
  auto b = NewTask("1");
  auto append = [&](int64_t task, const std::string& agent) {
    storage::Trace t;
    t.TaskID = task;
    t.Agent = agent;
    auto id = store_->AppendTrace(ctx_, t);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  };
  // A task without traces sums to zeros and is no error.
  EXPECT_EQ(store_->GetTaskUsage(ctx_, a.ID), model::Usage{});
  const int64_t analyst = append(a.ID, "analyst");
  const int64_t dev = append(a.ID, "dev");
  const int64_t other = append(b.ID, "dev");
  EXPECT_FALSE(store_->UpdateTraceUsage(ctx_, analyst, {100, 10, 0, 0, 0, 0.25}));
  // This first write must vanish: if the next one added to it, dev would show 1001 input and a
  // cost of 10.5.
  EXPECT_FALSE(store_->UpdateTraceUsage(ctx_, dev, {1, 1, 0, 0, 0, 9}));
  EXPECT_FALSE(store_->UpdateTraceUsage(ctx_, dev, {1000, 200, 50, 3000, 40, 1.5}));
  EXPECT_FALSE(store_->UpdateTraceUsage(ctx_, other, {7, 7, 0, 0, 0, 0.25}));

  // The sums are 100 + 1000 = 1100, 10 + 200 = 210 and 0.25 + 1.5 = 1.75. Quarters are exact in
  // binary floating point, so the costs can be compared with ==.
  EXPECT_EQ(store_->GetTaskUsage(ctx_, a.ID), (model::Usage{1100, 210, 50, 3000, 40, 1.75}));
  auto got = store_->GetLatestTrace(ctx_, a.ID, "dev");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Usage, (model::Usage{1000, 200, 50, 3000, 40, 1.5}));

  // The other task's trace started long ago: only the recent ones are in the period.
  Exec("UPDATE traces SET started_at = 1000 WHERE id = " + std::to_string(other));
  // A period from 2000 leaves out the trace started at 1000. From 0 it comes in, adding 7 to input
  // and output and 0.25 to the cost: 1107, 217 and 2.0.
  EXPECT_EQ(store_->GetUsageSince(ctx_, storage::SQLiteTime::FromUnix(2000)), (model::Usage{1100, 210, 50, 3000, 40, 1.75}));
  EXPECT_EQ(store_->GetUsageSince(ctx_, storage::SQLiteTime::FromUnix(0)), (model::Usage{1107, 217, 50, 3000, 40, 2.0}));

  EXPECT_FALSE(store_->Close());
  auto closed = store_->GetTaskUsage(ctx_, a.ID);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), storage::ErrDatabase));
  EXPECT_TRUE(base::Is(store_->UpdateTraceUsage(ctx_, dev, {}), storage::ErrDatabase));
  // The store is already closed, so it is dropped here and the fixture's teardown does not find
  // it.
  store_.reset();
}

TEST_F(StoreTest, TraceErrors) {
  auto up = store_->UpdateTraceStatus(ctx_, 999, "failed");
  EXPECT_TRUE(Is(up, ErrTraceNotFound));
  EXPECT_EQ(up.Message(), "S5: trace not found: trace 999");

  auto del = store_->DeleteTrace(ctx_, 999);
  EXPECT_TRUE(Is(del, ErrTraceNotFound));
  EXPECT_EQ(del.Message(), "S5: trace not found: trace 999");

  // These two do not look for the row.
  EXPECT_FALSE(store_->UpdateTraceOutput(ctx_, 999, "x"));
  EXPECT_FALSE(store_->UpdateTraceSessionID(ctx_, 999, "x"));
  // An update of a missing trace must not create one either.
  EXPECT_EQ(Query("SELECT count(*) FROM traces"), "0");

  auto task = NewTask("1");
  // There is no trace id to name in this case, so the message names the task and the agent.
  auto latest = store_->GetLatestTrace(ctx_, task.ID, "postmortem");
  ASSERT_FALSE(latest.has_value());
  EXPECT_TRUE(Is(latest.error(), ErrTraceNotFound));
  EXPECT_EQ(latest.error().Message(), "S5: trace not found: trace for task " + std::to_string(task.ID) + " agent postmortem");

  // A list with nothing in it is a normal answer, while asking for the latest trace of an agent
  // that has none is an error.
  auto none = store_->GetTraces(ctx_, task.ID);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto orphan = MakeTrace(4242, "dev", "p");
  auto app = store_->AppendTrace(ctx_, orphan);
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(Is(app.error(), ErrDatabase));
  EXPECT_EQ(app.error().Message(), "S4: database error: append trace: FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, TraceOrdering) {
  auto task = NewTask("1");
  std::vector<int64_t> ids;
  for (const char* p : {"dev 1", "review 1", "dev 2", "review 2", "dev 3"}) {
    auto tr = MakeTrace(task.ID, std::string(p).starts_with("dev") ? "dev" : "reviewer", p);
    ids.push_back(*store_->AppendTrace(ctx_, tr));
  }
  // Equal start seconds keep append order; an earlier start comes first whatever its id.
  Exec("UPDATE traces SET started_at = 500");
  Exec("UPDATE traces SET started_at = 400 WHERE id = " + std::to_string(ids[3]));
  auto all = store_->GetTraces(ctx_, task.ID);
  ASSERT_TRUE(all.has_value());
  // ids[3] is "review 2", the only one at 400, so it leads. The other four share 500 and fall back
  // to append order.
  EXPECT_EQ(Prompts(*all), (std::vector<std::string>{"review 2", "dev 1", "review 1", "dev 2", "dev 3"}));

  // Latest means appended last, even when an older trace claims a later start.
  Exec("UPDATE traces SET started_at = 900 WHERE id = " + std::to_string(ids[0]));
  // "dev 1" now claims 900 against 500 for "dev 3", so picking the latest by start time would
  // return the wrong trace.
  auto latest = store_->GetLatestTrace(ctx_, task.ID, "dev");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Prompt, "dev 3");
  EXPECT_EQ(latest->ID, ids[4]);
}

TEST_F(StoreTest, DeleteTracesByAgentTouchesOnlyThatAgentAndTask) {
  auto a = NewTask("1");
  auto b = NewTask("1");
  for (auto id : {a.ID, b.ID}) {
    // "postmortem" appears twice, with another agent between, so removing only the first or the
    // last match would be noticed.
    for (const char* agent : {"dev", "postmortem", "reviewer", "postmortem"}) {
      auto tr = MakeTrace(id, agent, agent);
      ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
    }
  }
  ASSERT_FALSE(store_->DeleteTracesByAgent(ctx_, a.ID, "postmortem"));
  EXPECT_EQ(Prompts(*store_->GetTraces(ctx_, a.ID)), (std::vector<std::string>{"dev", "reviewer"}));
  EXPECT_EQ(store_->GetTraces(ctx_, b.ID)->size(), 4u);
  EXPECT_FALSE(store_->DeleteTracesByAgent(ctx_, a.ID, "postmortem")) << "deleting nothing is fine";

  auto one = store_->GetLatestTrace(ctx_, b.ID, "dev");
  ASSERT_TRUE(one.has_value());
  // Deleting by id takes one trace out of the four of b, with no regard to its agent.
  ASSERT_FALSE(store_->DeleteTrace(ctx_, one->ID));
  EXPECT_EQ(store_->GetTraces(ctx_, b.ID)->size(), 3u);
}

TEST_F(StoreTest, UnreadableTraceTime) {
  auto task = NewTask("1");
  auto tr = MakeTrace(task.ID, "dev", "p");
  ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
  // SQLite keeps text that does not look like a number as text even in an INTEGER column, so the
  // bad value does reach the reader.
  Exec("UPDATE traces SET finished_at = 'soon'");
  // One unreadable row fails the whole list; it is neither skipped nor returned with an empty
  // time.
  auto all = store_->GetTraces(ctx_, task.ID);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(Is(all.error(), ErrDatabase));
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording at the end
  // open.
  EXPECT_EQ(all.error().Message().rfind("S4: database error: scan trace: parse time \"soon\": ", 0), 0u)
      << all.error().Message();
  auto latest = store_->GetLatestTrace(ctx_, task.ID, "dev");
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().Message().rfind("S4: database error: get latest trace: parse time", 0), 0u)
      << latest.error().Message();
}
