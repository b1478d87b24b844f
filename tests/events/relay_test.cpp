// Another process's writes to a shared store reach this process's bus as the events its own
// writes publish; its own writes are not delivered a second time.
#include <gtest/gtest.h>

#include <atomic>

#include "events/relay.h"
#include "events/store.h"
#include "storage/storage.h"
#include "testutil/event_recorder.h"
#include "testutil/log_capture.h"
#include "testutil/pg_server.h"
#include "testutil/wait.h"

namespace {

using namespace corvantis;

TEST(Relay, AnotherStoresWritesBecomeEventsAndOwnWritesAreNotRepeated) {
  auto log = testutil::LogCapture::Install();
  CORVANTIS_PG_SERVER_OR_SKIP(pg);
  const std::string url = pg->NewDatabase();
  auto ctx = base::Background();
  auto other = storage::Open(ctx, url);  // the other machine's store
  auto mine = storage::Open(ctx, url);
  ASSERT_TRUE(other.has_value() && mine.has_value());

  auto rec = std::make_shared<testutil::EventRecorder>();
  std::atomic<int> approved{0}, outbox{0};
  events::Relay relay(url, *mine, rec, {[&] { ++approved; }, [&] { ++outbox; }});
  relay.Start(ctx);
  // Once listening, the worker is told to look: something may have been approved meanwhile.
  ASSERT_TRUE(testutil::WaitUntil([&] { return approved == 1 && outbox == 1; }));

  storage::Task t;
  t.ChatID = "42";
  t.Title = "Кнопка входа";
  ASSERT_TRUE((*other)->CreateTask(ctx, t).has_value());
  t.Goal = "войти по паролю";  // a field change beside the first status change
  for (const char* s : {"collecting", "ready", "approved"}) {
    t.Status = s;
    ASSERT_FALSE((*other)->UpdateTask(ctx, t));
  }
  ASSERT_FALSE((*other)->AppendHistory(ctx, t.ID, "user", std::string(9000, 'x')));  // longer than a notification
  storage::Trace tr;
  tr.TaskID = t.ID;
  tr.Agent = "reviewer";
  ASSERT_TRUE((*other)->AppendTrace(ctx, tr).has_value());
  // Read back before the task goes: a created task's fields and a history entry are read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec->All().size() >= 7; })) << ::testing::PrintToString(rec->Lines());

  // This process's own writes were published when made.
  auto own = events::NewStore(*mine, nullptr);
  ASSERT_FALSE(own->AppendHistory(ctx, t.ID, "assistant", "своё"));
  storage::OutboxMsg m{0, t.ID, "42", "Задача #1: running", {}};
  ASSERT_TRUE((*mine)->EnqueueOutbox(ctx, m).has_value());  // the outbox is every sender's business
  ASSERT_FALSE((*other)->DeleteTask(ctx, t.ID));

  const std::string id = std::to_string(t.ID);
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec->All().size() >= 8; })) << ::testing::PrintToString(rec->Lines());
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{
                                 "TaskCreated " + id + " 42 Кнопка входа",
                                 "TaskStatusChanged " + id + " draft>collecting",
                                 "TaskUpdated " + id,
                                 "TaskStatusChanged " + id + " collecting>ready",
                                 "TaskStatusChanged " + id + " ready>approved",
                                 "HistoryAppended " + id + " user: " + std::string(9000, 'x'),
                                 "TraceAppended " + id + " reviewer:running",
                                 "TaskDeleted " + id,
                             }));
  EXPECT_EQ(approved, 2);
  EXPECT_EQ(outbox, 2);
  relay.Stop();
  EXPECT_FALSE((*other)->Close());
  EXPECT_FALSE((*mine)->Close());
  log->Restore();
}

}  // namespace
