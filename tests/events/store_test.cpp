// The publishing store: one event per committed write, none for a failed one, and the change is
// readable by the time its event arrives.
#include "events/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "storage/errors.h"
#include "testutil/event_recorder.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace corvantis::events {
namespace {

using testutil::EventRecorder;

// Two views of one database: store_ wraps raw_ and publishes to rec_, while raw_ lets a test read
// what was committed without going through the wrapper.
class PublishingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testutil::LogCapture::Install();  // the store logs its status changes
    auto st = storage::Open(ctx, (dir_.Path() / "t.db").string());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    raw_ = *st;
    store_ = NewStore(raw_, rec_);
  }
  // The result of Close is dropped because FailedWritesPublishNothing has already closed raw_ by
  // this point. The log capture is restored last, so it still covers the closing.
  void TearDown() override {
    (void)raw_->Close();
    log_->Restore();
  }

  base::ContextPtr ctx = base::Background();
  // Declared ahead of raw_ and store_: members are destroyed in reverse order, so the directory
  // outlives the stores that keep a file in it.
  testutil::TempDir dir_{"events-store"};
  std::shared_ptr<testutil::LogCapture> log_;
  std::shared_ptr<storage::Storage> raw_;
  std::shared_ptr<EventRecorder> rec_ = std::make_shared<EventRecorder>();
  std::shared_ptr<Store> store_;
};

TEST_F(PublishingStore, EachCommittedWritePublishesItsEventOnceAndReadsPublishNothing) {
  // What a subscriber finds in the store when each event arrives: the write must be visible,
  // and the store must not be locked any more (a read from the handler would block).
  std::vector<std::string> seen;
  // TaskUpdated has no branch here and adds nothing to seen, so the eight events expected below
  // leave five entries.
  rec_->onPublish = [&](const Event& ev) {
    if (auto* c = std::get_if<TaskCreated>(&ev)) {
      seen.push_back(raw_->GetTask(ctx, c->ID) ? "task there" : "task missing");
    } else if (auto* h = std::get_if<HistoryAppended>(&ev)) {
      auto hist = raw_->GetHistory(ctx, h->TaskID);
      seen.push_back(hist && !hist->empty() ? "history " + hist->back().Content : "no history");
    } else if (auto* t = std::get_if<TraceAppended>(&ev)) {
      auto traces = raw_->GetTraces(ctx, t->TaskID);
      seen.push_back(traces && !traces->empty() ? "trace " + traces->back().Status : "no trace");
    } else if (auto* d = std::get_if<TaskDeleted>(&ev)) {
      // Compares with the exact sentinel, so a read that failed for another reason is not taken
      // for a deleted task.
      seen.push_back(base::Is(raw_->GetTask(ctx, d->ID).error(), storage::ErrTaskNotFound) ? "task gone"
                                                                                           : "task still there");
    }
  };

  storage::Task t;
  t.ChatID = "42";
  t.Title = "Экспорт";
  // Also fills in t.ID, which the UpdateTask call below depends on, as the test never sets it.
  auto id = store_->CreateTask(ctx, t);
  ASSERT_TRUE(id.has_value());
  const std::string n = std::to_string(*id);
  t.Status = model::StatusCollecting;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(store_->UpdateTask(ctx, t));
  ASSERT_FALSE(store_->AppendHistory(ctx, *id, "user", "привет"));
  // Clearing the history is announced as TaskUpdated, the second such line in the expected list.
  ASSERT_FALSE(store_->ClearHistory(ctx, *id));
  storage::Trace tr;
  tr.TaskID = *id;
  tr.Agent = "dev";
  auto traceID = store_->AppendTrace(ctx, tr);
  ASSERT_TRUE(traceID.has_value());
  // Neither the output nor the session ID produces an event. The next trace line expected after
  // "dev:running" is "dev:success", from the status change.
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx, *traceID, "вывод"));
  ASSERT_FALSE(store_->UpdateTraceSessionID(ctx, *traceID, "ses_1"));
  ASSERT_FALSE(store_->UpdateTraceStatus(ctx, *traceID, model::TraceSuccess));
  // No trace of this agent exists, yet the call still publishes TaskUpdated.
  ASSERT_FALSE(store_->DeleteTracesByAgent(ctx, *id, "postmortem"));
  // Reads go straight through.
  ASSERT_TRUE(store_->GetTask(ctx, *id).has_value());
  ASSERT_TRUE(store_->GetActiveTaskByChatID(ctx, "42").has_value());
  ASSERT_TRUE(store_->ListTasks(ctx, {}).has_value());
  ASSERT_TRUE(store_->GetHistory(ctx, *id).has_value());
  ASSERT_TRUE(store_->GetTraces(ctx, *id).has_value());
  ASSERT_TRUE(store_->GetLatestTrace(ctx, *id, "dev").has_value());
  ASSERT_FALSE(store_->DeleteTask(ctx, *id));

  // Compared without waiting, so each event has to be recorded by the time its write returns. An
  // event from one of the reads would appear just before TaskDeleted.
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{
                               "TaskCreated " + n + " 42 Экспорт",
                               "TaskUpdated " + n,
                               "HistoryAppended " + n + " user: привет",
                               "TaskUpdated " + n,
                               "TraceAppended " + n + " dev:running",
                               "TraceAppended " + n + " dev:success",
                               "TaskUpdated " + n,
                               "TaskDeleted " + n,
                           }));
  EXPECT_EQ(seen, (std::vector<std::string>{"task there", "history привет", "trace running", "trace success",
                                            "task gone"}));
}

TEST_F(PublishingStore, FailedWritesPublishNothing) {
  storage::Task t;
  t.ChatID = "42";
  ASSERT_TRUE(store_->CreateTask(ctx, t).has_value());
  // Drops the TaskCreated of the setup write, so whatever is recorded from here on comes from a
  // write that failed.
  rec_->Clear();

  struct Case {
    const char* name;
    std::function<base::Error()> write;
    const base::Error* sentinel;
  } cases[] = {
      {"refused transition",
       [&] {
         // Works on a copy, which keeps t as it was stored. A new task may not jump straight to
         // success.
         storage::Task bad = t;
         bad.Status = model::StatusSuccess;
         return store_->UpdateTask(ctx, bad);
       },
       &storage::ErrInvalidTransition},
      {"update of a missing task",
       [&] {
         storage::Task missing;
         // The database holds a single new task, so 999 matches nothing; the trace and history
         // cases rely on the same number.
         missing.ID = 999;
         missing.Status = model::StatusCollecting;
         return store_->UpdateTask(ctx, missing);
       },
       &storage::ErrTaskNotFound},
      {"history of a missing task", [&] { return store_->AppendHistory(ctx, 999, "user", "x"); },
       &storage::ErrDatabase},
      {"trace of a missing task",
       [&] {
         storage::Trace tr;
         tr.TaskID = 999;
         tr.Agent = "dev";
         auto id = store_->AppendTrace(ctx, tr);
         // Turns a success into an empty error, which the ASSERT_TRUE in the loop then reports as
         // a write that should have failed.
         return id ? base::Error{} : id.error();
       },
       &storage::ErrDatabase},
      {"status of a missing trace", [&] { return store_->UpdateTraceStatus(ctx, 999, model::TraceFailed); },
       &storage::ErrTraceNotFound},
      {"delete of a missing task", [&] { return store_->DeleteTask(ctx, 999); }, &storage::ErrTaskNotFound},
      {"create on a closed store",
       [&] {
         // Closes the store shared by all the cases, so this one has to stay last: a case after it
         // would meet a closed database instead of its own failure.
         EXPECT_FALSE(raw_->Close());
         storage::Task fresh;
         fresh.ChatID = "7";
         auto id = store_->CreateTask(ctx, fresh);
         return id ? base::Error{} : id.error();
       },
       &storage::ErrDatabase},
  };
  for (const auto& c : cases) {
    base::Error err = c.write();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, *c.sentinel)) << c.name << ": " << err.Message();
    // front() on an empty list would be undefined, but the streamed message is evaluated only when
    // the check fails, and then there is at least one line.
    EXPECT_TRUE(rec_->All().empty()) << c.name << ": " << rec_->Lines().front();
  }
}

// The publisher argument is left out. The write is confirmed through raw_, the store that plain
// wraps.
TEST_F(PublishingStore, WithoutPublisherItIsThePlainStore) {
  auto plain = NewStore(raw_);
  storage::Task t;
  t.ChatID = "1";
  auto id = plain->CreateTask(ctx, t);
  ASSERT_TRUE(id.has_value());
  ASSERT_FALSE(plain->AppendHistory(ctx, *id, "user", "x"));
  EXPECT_EQ(raw_->GetHistory(ctx, *id)->size(), 1u);
  EXPECT_TRUE(rec_->All().empty());
}

}  // namespace
}  // namespace corvantis::events
