/*
 * Checks the store's task operations: creating, updating with status rules, finding a chat's
 * current task, listing, and reading rows that another writer left. Tests call the store through
 * the fixture and use its raw connection for two things: to force statuses and times the store
 * would refuse or set itself, and to read what was really written. Errors are checked both by
 * kind, with Is, and by exact message text. The last tests cover a cancelled context, a closed
 * store and one store shared by several threads.
 */
#include <regex>
#include <thread>

#include "base/error.h"
#include "store_fixture.h"

using namespace storetest;
using corvantis::base::Is;
using corvantis::storage::ErrDatabase;
using corvantis::storage::ErrInvalidTransition;
using corvantis::storage::ErrTaskNotFound;
using corvantis::storage::Step;
using corvantis::storage::Task;
using corvantis::storage::TaskFilter;

TEST_F(StoreTest, CreateTaskStartsAsDraftWithTagAndTimes) {
  Task t;
  t.ChatID = "42";
  t.Title = "Add login";
  t.Goal = "users can log in";
  t.Repos = {"web", "api"};
  t.Steps = {{"form", "renders"}, {"check", "rejects bad password"}};
  // Set on purpose to a status a new task may not have: CreateTask overrides it with draft, both
  // in t and in the row.
  t.Status = "running";
  // CreateTask also writes to its argument. The id, status, tag and times it chose are in t
  // afterwards, and the checks below read them there.
  auto id = store_->CreateTask(ctx_, t);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, t.ID);
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.Status, "draft");
  // regex_match must cover the whole string, so this demands exactly 16 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(t.TaskTag, std::regex("[0-9a-f]{16}"))) << t.TaskTag;
  EXPECT_FALSE(t.CreatedAt.IsZero());
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);

  // What is on disk: status forced to draft, lists as compact JSON, times as whole seconds.
  std::string where = " FROM tasks WHERE id = " + std::to_string(t.ID);
  EXPECT_EQ(Query("SELECT status" + where), "draft");
  EXPECT_EQ(Query("SELECT repos" + where), R"(["web","api"])");
  EXPECT_EQ(Query("SELECT steps" + where),
            R"([{"title":"form","ac":"renders"},{"title":"check","ac":"rejects bad password"}])");
  // SQLite lets a column hold values of other types, so the storage class is checked as well. Two
  // integers joined give "integerinteger"; a time stored with a fraction would show up as "real".
  EXPECT_EQ(Query("SELECT typeof(created_at) || typeof(updated_at)" + where), "integerinteger");
  EXPECT_EQ(Query("SELECT created_at" + where), std::to_string(t.CreatedAt.Unix()));

  auto got = store_->GetTask(ctx_, t.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Repos, t.Repos);
  EXPECT_EQ(got->Steps, t.Steps);
  EXPECT_EQ(got->TaskTag, t.TaskTag);
  EXPECT_EQ(got->Goal, "users can log in");
  // Sub-second precision stays in memory only.
  EXPECT_EQ(got->CreatedAt.Unix(), t.CreatedAt.Unix());
  EXPECT_EQ(got->CreatedAt.Nanosecond(), 0);

  Task tagged;
  // A tag is generated only when the caller leaves it empty; one already set is kept.
  tagged.TaskTag = "keep-me";
  ASSERT_TRUE(store_->CreateTask(ctx_, tagged).has_value());
  EXPECT_EQ(tagged.TaskTag, "keep-me");
  // Both tasks have the same chat and title, so the tag cannot be derived from those alone.
  EXPECT_NE(NewTask("1").TaskTag, NewTask("1").TaskTag);
}

TEST_F(StoreTest, EmptyListsAreStoredAsEmptyText) {
  auto t = NewTask("1");
  std::string where = " FROM tasks WHERE id = " + std::to_string(t.ID);
  // A lone "|" means empty text in both columns, neither NULL nor "[]".
  EXPECT_EQ(Query("SELECT repos || '|' || steps" + where), "|");
  // The list is filled first and then cleared, so the last check proves that an update overwrites
  // the old JSON with empty text instead of skipping an empty list.
  t.Repos = {"x"};
  ASSERT_FALSE(store_->UpdateTask(ctx_, t));
  t.Repos.clear();
  ASSERT_FALSE(store_->UpdateTask(ctx_, t));
  EXPECT_EQ(Query("SELECT repos" + where), "");
}

TEST_F(StoreTest, UpdateTaskTransitionChecks) {
  struct Case {
    std::string stored, requested;
    std::string wantErr;  // followed by " <id>"; empty = allowed
  };
  // Besides known statuses the table uses "weird", which the rules do not know: leaving it for
  // draft is refused, but keeping it is allowed, so a row with an unknown status can still be
  // edited.
  const Case cases[] = {
      {"running", "aborted", "S3: invalid status transition: running → aborted for task"},
      {"running", "closed", "S3: invalid status transition: running → closed for task"},
      {"closed", "draft", "S3: invalid status transition: closed → draft for task"},
      {"draft", "approved", "S3: invalid status transition: draft → approved for task"},
      {"weird", "draft", "S3: invalid status transition: weird → draft for task"},
      {"failed", "ready", ""},
      {"timeout", "collecting", ""},
      {"approved", "running", ""},
      {"closed", "closed", ""},
      {"weird", "weird", ""},  // unchanged status is never checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.requested);
    auto t = NewTask("9", "before");
    // Only the row changes here; t still says draft from its creation. The check must therefore
    // start from the stored status, not from what the caller last saw.
    ForceStatus(t.ID, c.stored);
    // A marker time far in the past. A refused update must leave 1000 in place, while an allowed
    // one replaces it with the new time, which UpdateTask also puts into t.
    Exec("UPDATE tasks SET updated_at = 1000 WHERE id = " + std::to_string(t.ID));
    t.Title = "after";
    t.Status = c.requested;
    auto err = store_->UpdateTask(ctx_, t);
    std::string where = " FROM tasks WHERE id = " + std::to_string(t.ID);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Query("SELECT status || '|' || title" + where), c.requested + "|after");
      EXPECT_EQ(Query("SELECT updated_at" + where), std::to_string(t.UpdatedAt.Unix()));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrInvalidTransition));
      EXPECT_EQ(err.Message(), c.wantErr + " " + std::to_string(t.ID));
      // A refused transition drops the whole update, not just the status. For running to aborted
      // the row still reads "running|before|1000", although the caller had also changed the title.
      EXPECT_EQ(Query("SELECT status || '|' || title || '|' || updated_at" + where), c.stored + "|before|1000");
    }
  }
}

TEST_F(StoreTest, UpdateTaskLogsOnlyRealChanges) {
  auto t = NewTask("3");
  ForceStatus(t.ID, "failed");
  t.Status = "ready";
  EXPECT_FALSE(store_->UpdateTask(ctx_, t));
  // The stored status is ready by now and so is t's, so this update saves a title but must add no
  // log line.
  t.Title = "same status";
  EXPECT_FALSE(store_->UpdateTask(ctx_, t));
  std::string want = "task " + std::to_string(t.ID) + ": status \"failed\" → \"ready\"\n";
  std::string text = log_->Text();
  // Guards the subtraction below: sizes are unsigned, so a shorter text would wrap around to a
  // huge position.
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
  // find returns the first match. If that is also the end of the text, the line occurs once; a
  // second copy would move the first match further forward.
  EXPECT_EQ(text.find(want), text.size() - want.size()) << "logged once: " << text;
}

TEST_F(StoreTest, UpdateTaskEmptyStatusKeepsStoredAndImmutableColumns) {
  auto t = NewTask("3");
  ForceStatus(t.ID, "collecting");
  Exec("UPDATE tasks SET created_at = 1234 WHERE id = " + std::to_string(t.ID));
  std::string tag = t.TaskTag;
  Task edit = t;
  // An empty status asks UpdateTask to keep the stored one. It fills that value into edit as well,
  // so the caller ends up with the real status.
  edit.Status = "";
  // The chat and the tag are fixed at creation. Changing them here raises no error, but the row
  // keeps its old values.
  edit.ChatID = "someone else";
  edit.TaskTag = "other";
  edit.Goal = "new goal";
  ASSERT_FALSE(store_->UpdateTask(ctx_, edit));
  EXPECT_EQ(edit.Status, "collecting");
  auto got = store_->GetTask(ctx_, t.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "collecting");
  EXPECT_EQ(got->Goal, "new goal");
  EXPECT_EQ(got->ChatID, "3");
  EXPECT_EQ(got->TaskTag, tag);
  // edit carries the original creation time while the row was set to 1234, so this shows that an
  // update does not write created_at.
  EXPECT_EQ(got->CreatedAt.Unix(), 1234);
}

TEST_F(StoreTest, MissingTaskErrors) {
  Task ghost;
  ghost.ID = 999;
  ghost.Status = "ready";
  auto up = store_->UpdateTask(ctx_, ghost);
  EXPECT_TRUE(Is(up, ErrTaskNotFound));
  EXPECT_EQ(up.Message(), "S1: task not found: task 999");

  auto get = store_->GetTask(ctx_, 999);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(Is(get.error(), ErrTaskNotFound));
  EXPECT_EQ(get.error().Message(), "S1: task not found: task 999");

  auto del = store_->DeleteTask(ctx_, 999);
  EXPECT_TRUE(Is(del, ErrTaskNotFound));
  EXPECT_EQ(del.Message(), "S1: task not found: task 999");
}

TEST_F(StoreTest, ActiveTaskIsNewestNonFinalOfTheChat) {
  auto older = NewTask("7", "older collecting");
  ForceStatus(older.ID, "collecting");
  auto newer = NewTask("7", "newer failed");
  // failed is not final here: a failed task can still go back to ready, so it remains the chat's
  // active task.
  ForceStatus(newer.ID, "failed");
  auto finished = NewTask("7", "newest but closed");
  ForceStatus(finished.ID, "closed");
  NewTask("8", "other chat");
  // Times are set by hand because rows made within the same second would tie. The closed task gets
  // the latest one, 300, so picking simply the newest row would give the wrong answer.
  Exec("UPDATE tasks SET updated_at = 100 WHERE id = " + std::to_string(older.ID));
  Exec("UPDATE tasks SET updated_at = 200 WHERE id = " + std::to_string(newer.ID));
  Exec("UPDATE tasks SET updated_at = 300 WHERE id = " + std::to_string(finished.ID));

  auto got = store_->GetActiveTaskByChatID(ctx_, "7");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ID, newer.ID);
  EXPECT_EQ(got->Status, "failed");

  auto done = NewTask("11");
  // These four statuses count as final. A chat whose one task is in any of them has no active
  // task, which is reported as not found.
  for (const char* st : {"success", "cancelled", "aborted", "closed"}) {
    ForceStatus(done.ID, st);
    auto none = store_->GetActiveTaskByChatID(ctx_, "11");
    ASSERT_FALSE(none.has_value()) << st;
    EXPECT_TRUE(Is(none.error(), ErrTaskNotFound));
    EXPECT_EQ(none.error().Message(), "S1: task not found: no active task for chat 11");
  }
}

// The chat's tasks (status, updated_at; oldest first) and the title of the one its messages go
// to ("" for none). A task in dialogue wins over any newer one in the worker's hands.
TEST_F(StoreTest, DialogueTaskComesBeforeTasksTheWorkerHolds) {
  struct Case {
    std::vector<std::pair<const char*, int>> tasks;
    std::string want;
  };
  // The cases show that draft, collecting and ready count as dialogue. With running at 100,
  // collecting at 200 and ready at 300 the answer is "2", the newest of the dialogue tasks. With
  // draft at 100 and failed at 200 it is "0", as failed is not dialogue and being newer does not
  // help it.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"success", 100}, {"closed", 200}, {"cancelled", 300}, {"aborted", 400}}, ""},
      {{{"collecting", 100}}, "0"},
      {{{"collecting", 100}, {"running", 200}}, "0"},
      {{{"ready", 100}, {"approved", 200}, {"running", 300}}, "0"},
      {{{"draft", 100}, {"failed", 200}}, "0"},
      {{{"running", 100}, {"collecting", 200}, {"ready", 300}}, "2"},
      {{{"ready", 300}, {"collecting", 200}}, "0"},
      // Same second: the task made last.
      {{{"collecting", 100}, {"collecting", 100}}, "1"},
      // Without a dialogue, the active-task rule: the newest change among the rest.
      {{{"running", 100}, {"approved", 200}}, "1"},
      {{{"approved", 200}, {"running", 100}}, "0"},
      {{{"running", 100}, {"timeout", 300}, {"success", 400}}, "1"},
      {{{"failed", 300}, {"running", 100}}, "0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The cases share one database, so each gets its own chat to keep its rows apart.
    const std::string chat = "chat" + std::to_string(i);
    std::string trace = "case " + std::to_string(i) + ":";
    for (size_t n = 0; n < cases[i].tasks.size(); ++n) {
      auto [status, at] = cases[i].tasks[n];
      // The title is the task's index in its case, which is what want names.
      auto t = NewTask(chat, std::to_string(n));
      ForceStatus(t.ID, status);
      Exec("UPDATE tasks SET updated_at = " + std::to_string(at) + " WHERE id = " + std::to_string(t.ID));
      trace += std::string(" ") + status + "@" + std::to_string(at);
    }
    // Another chat's newer dialogue never counts.
    auto other = NewTask("other" + chat, "other");
    // This task keeps its real creation time, far later than the small numbers used above, so a
    // lookup that ignored the chat would pick it.
    ForceStatus(other.ID, "collecting");

    auto got = store_->GetDialogueTaskByChatID(ctx_, chat);
    if (cases[i].want.empty()) {
      ASSERT_FALSE(got.has_value()) << trace;
      EXPECT_TRUE(Is(got.error(), ErrTaskNotFound)) << trace;
      EXPECT_EQ(got.error().Message(), "S1: task not found: no active task for chat " + chat);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << trace << " " << got.error().Message();
    EXPECT_EQ(got->Title, cases[i].want) << trace;
  }
}

TEST_F(StoreTest, ListTasksFiltersLimitsAndOrders) {
  // Odd i goes to chat "odd", the rest to "even", and every fifth task is approved. The time 1000
  // + i makes a higher number newer, with no ties.
  for (int i = 0; i < 55; ++i) {
    auto t = NewTask(i % 2 ? "odd" : "even", "task " + std::to_string(i));
    Exec("UPDATE tasks SET updated_at = " + std::to_string(1000 + i) + " WHERE id = " + std::to_string(t.ID));
    if (i % 5 == 0) ForceStatus(t.ID, "approved");
  }
  auto all = store_->ListTasks(ctx_, TaskFilter{});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // An empty filter still has a limit of 50. Of the 55 tasks the newest 50 come back, from 54 down
  // to 5, and tasks 4 to 0 are cut.
  ASSERT_EQ(all->size(), 50u);
  EXPECT_EQ(all->front().Title, "task 54");
  EXPECT_EQ(all->back().Title, "task 5");
  for (size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1].UpdatedAt.Unix(), (*all)[i].UpdatedAt.Unix());

  struct Case {
    TaskFilter f;
    std::vector<std::string> titles;
  };
  // The filter's values are chat, status, limit and offset. Chat odd with limit 2 and offset 2
  // skips 53 and 51 and yields 49 and 47. Even and approved together leave the multiples of ten,
  // six rows that a limit of -1 must not cut. An offset of 60 lies past all 55 rows and gives an
  // empty list, not an error.
  const Case cases[] = {
      {{"odd", "", 3, 0}, {"task 53", "task 51", "task 49"}},
      {{"odd", "", 2, 2}, {"task 49", "task 47"}},
      {{"", "approved", 3, 0}, {"task 50", "task 45", "task 40"}},
      {{"even", "approved", -1, 0}, {"task 50", "task 40", "task 30", "task 20", "task 10", "task 0"}},
      {{"nobody", "", 0, 0}, {}},
      {{"", "", 5, 60}, {}},
  };
  for (const auto& c : cases) {
    auto got = store_->ListTasks(ctx_, c.f);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> titles;
    for (const auto& t : *got) titles.push_back(t.Title);
    EXPECT_EQ(titles, c.titles) << c.f.ChatID << "/" << c.f.Status << " limit " << c.f.Limit << " offset " << c.f.Offset;
  }
}

TEST_F(StoreTest, ListsFromForeignRows) {
  // Rows as another writer might leave them: spaced or malformed JSON, upper-case keys,
  // RFC 3339 text and real-number times.
  Exec(R"(INSERT INTO tasks (chat_id, title, repo, repos, steps, created_at, updated_at) VALUES
      ('f', 'spaced', '', '[ "a" , "b" ]', '[{"Title":"T","AC":"C","extra":1}]', '2024-05-01T12:00:00+02:00', 1714557600.75),
      ('f', 'broken', 'fallback', 'not json', '{"title":"not an array"}', '2024-05-01T10:00:00.5Z', 1714557600))");
  auto got = store_->ListTasks(ctx_, TaskFilter{.ChatID = "f"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const Task& spaced = (*got)[0];
  const Task& broken = (*got)[1];
  EXPECT_EQ(spaced.Title, "spaced");  // its real-number update time is the later one
  EXPECT_EQ(spaced.Repos, (std::vector<std::string>{"a", "b"}));
  // Keys match whatever their case, so "Title" and "AC" are read, and the unknown key "extra" is
  // ignored.
  EXPECT_EQ(spaced.Steps, (std::vector<Step>{{"T", "C"}}));
  // 12:00 at +02:00 is 10:00 UTC, the same instant as the number stored in the other row. The
  // offset is kept too, so the time prints as it was written.
  EXPECT_EQ(spaced.CreatedAt.Unix(), 1714557600);
  EXPECT_EQ(spaced.CreatedAt.Offset(), std::chrono::hours(2));
  EXPECT_EQ(spaced.CreatedAt.String(), "2024-05-01T12:00:00+02:00");
  EXPECT_EQ(spaced.UpdatedAt.Unix(), 1714557600);
  // Text that is not JSON, or JSON that is not an array, reads as an empty list. The row stays
  // readable, and EffectiveRepos can fall back to repo.
  EXPECT_TRUE(broken.Repos.empty());
  EXPECT_TRUE(broken.Steps.empty());
  EXPECT_EQ(broken.EffectiveRepos(), std::vector<std::string>{"fallback"});
  EXPECT_EQ(broken.CreatedAt.Unix(), 1714557600);
  // The half second in the text survives as 500000000 ns; it is the store's own writes that cut
  // times to whole seconds.
  EXPECT_EQ(broken.CreatedAt.Nanosecond(), 500000000);
  EXPECT_EQ(broken.CreatedAt.Offset(), std::chrono::seconds(0));
}

TEST_F(StoreTest, UnreadableTimeFailsTheRead) {
  auto t = NewTask("b");
  // X'0102' is a blob literal, which SQLite keeps as a blob even in an integer column. Unlike a
  // malformed list, an unreadable time fails the read, and one such row fails the whole listing.
  Exec("UPDATE tasks SET created_at = X'0102' WHERE id = " + std::to_string(t.ID));
  auto list = store_->ListTasks(ctx_, TaskFilter{});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(Is(list.error(), ErrDatabase));
  EXPECT_EQ(list.error().Message(), "S4: database error: scan task: cannot scan []uint8 as SQLiteTime");

  Exec("UPDATE tasks SET created_at = 'yesterday' WHERE id = " + std::to_string(t.ID));
  auto get = store_->GetTask(ctx_, t.ID);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(Is(get.error(), ErrDatabase));
  // rfind with start position 0 can match only at the beginning, so this tests the prefix and
  // leaves the parser's own reason after it open.
  EXPECT_EQ(get.error().Message().rfind("S4: database error: get task " + std::to_string(t.ID) +
                                            ": parse time \"yesterday\": ", 0),
            0u)
      << get.error().Message();
}

TEST_F(StoreTest, CancelledContextAndClosedStore) {
  auto [ctx, cancel] = corvantis::base::WithCancel(ctx_);
  // Cancelled before the call, so CreateTask must fail without inserting anything. Its error
  // matches both the database error and the cancellation, so a caller can test for either.
  cancel();
  Task t;
  auto created = store_->CreateTask(ctx, t);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(Is(created.error(), ErrDatabase));
  EXPECT_TRUE(Is(created.error(), corvantis::base::ErrCanceled));
  EXPECT_EQ(created.error().Message(), "S4: database error: create task: context canceled");
  EXPECT_EQ(Query("SELECT count(*) FROM tasks"), "0");

  ASSERT_FALSE(store_->Close());
  // The fixture relies on this as well: store_ is still set, so TearDown closes it once more and
  // expects no error.
  EXPECT_FALSE(store_->Close()) << "second close is a no-op";
  auto after = store_->GetTask(ctx_, 1);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrDatabase));
  EXPECT_EQ(after.error().Message(), "S4: database error: get task 1: database is closed");
}

TEST_F(StoreTest, SharedAcrossThreads) {
  constexpr int kThreads = 6, kPerThread = 40;
  std::vector<std::thread> threads;
  // Worker threads count failures here instead of asserting, since a fatal assertion would leave
  // only the thread's function and not the test.
  std::atomic<int> failures{0};
  for (int n = 0; n < kThreads; ++n) {
    // n is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, n] {
      for (int i = 0; i < kPerThread; ++i) {
        Task t;
        t.ChatID = "chat" + std::to_string(n);
        auto id = store_->CreateTask(ctx_, t);
        if (!id) {
          ++failures;
          continue;
        }
        t.Status = "collecting";
        // Both calls return an error that is true on failure. The || stops at the first one, so
        // history is appended only after the update succeeded.
        if (store_->UpdateTask(ctx_, t) || store_->AppendHistory(ctx_, *id, "user", std::to_string(i))) ++failures;
        auto h = store_->GetHistory(ctx_, *id);
        // The task was made in this iteration, so its history must hold exactly the one line just
        // added; more would mean that rows of another task got in.
        if (!h || h->size() != 1 || (*h)[0].Content != std::to_string(i)) ++failures;
        auto list = store_->ListTasks(ctx_, TaskFilter{.ChatID = t.ChatID, .Limit = 5});
        if (!list || list->empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 40 tasks make 240 rows, and as many history lines. A lost write would lower one
  // of the counts even if no call had reported an error.
  EXPECT_EQ(Query("SELECT count(*) FROM tasks WHERE status = 'collecting'"), std::to_string(kThreads * kPerThread));
  EXPECT_EQ(Query("SELECT count(*) FROM task_history"), std::to_string(kThreads * kPerThread));
}
