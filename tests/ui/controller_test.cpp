// The controller on real buses: every record reaches the view operation of its name, log lines
// come on their own thread, and nothing arrives after Close. The window's store on a real file.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/store_fixture.h"
#include "testutil/wait.h"
#include "ui/controller.h"
#include "ui/db_store.h"
#include "ui/submit_queue.h"

namespace corvantis::ui {
namespace {

using testutil::WaitUntil;

// Tests the controller, the window's store adapter and the submit queue with real threads and a
// real database. RecordingView turns each callback into a short string, so a test can compare a
// whole sequence at once. Its callbacks run on the buses' threads while the test polls, so they
// write under mu_ and the getters return copies. Domain records and log lines go to separate
// lists, because nothing orders one bus against the other.
class RecordingView : public View {
 public:
  void OnAgentActivity(events::AgentActivity ev) override { add("activity " + ev.Agent + " " + ev.Stage); }
  void OnHistoryAppended(events::HistoryAppended ev) override { add("history " + ev.Role + " " + ev.Content); }
  void OnLog(events::LogLine ev) override {
    std::lock_guard lk(mu_);
    logs_.push_back(ev.Level + " " + ev.Text);
    logThreads_.insert(std::this_thread::get_id());
  }
  void OnTaskCreated(events::TaskCreated ev) override {
    add("created " + std::to_string(ev.ID) + " " + ev.ChatID + " " + ev.Title);
  }
  void OnTaskDeleted(events::TaskDeleted ev) override { add("deleted " + std::to_string(ev.ID)); }
  void OnTaskStatusChanged(events::TaskStatusChanged ev) override {
    add("status " + std::to_string(ev.ID) + " " + ev.From + " " + ev.To);
  }
  void OnTaskUpdated(events::TaskUpdated ev) override { add("updated " + std::to_string(ev.ID)); }
  void OnTraceAppended(events::TraceAppended ev) override { add("trace " + ev.Agent + " " + ev.Status); }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Logs() const {
    std::lock_guard lk(mu_);
    return logs_;
  }
  // An id present in both sets counts once, so a single thread serving both buses would give one
  // id, not two.
  std::set<std::thread::id> Threads() const {
    std::lock_guard lk(mu_);
    auto all = domainThreads_;
    all.insert(logThreads_.begin(), logThreads_.end());
    return all;
  }

 private:
  // The text and the delivering thread's id are stored under one lock, so a reader that sees the
  // call also finds its thread.
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
    domainThreads_.insert(std::this_thread::get_id());
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> logs_;
  std::set<std::thread::id> domainThreads_;
  std::set<std::thread::id> logThreads_;
};

TEST(Controller, EveryRecordReachesItsViewOperation) {
  auto domain = events::New(256);
  auto logs = events::NewLogBus(1024);
  auto view = std::make_shared<RecordingView>();
  auto c = New(domain, logs, view);
  // Building the controller subscribes to nothing; only Start does.
  EXPECT_EQ(domain->SubscribersCount(), 0);
  c->Start();
  // A second Start must not subscribe again, or every record would reach the view twice.
  c->Start();
  EXPECT_EQ(domain->SubscribersCount(), 1);
  EXPECT_EQ(logs->SubscribersCount(), 1);

  domain->Publish(events::TaskCreated{1, "ui://sess-1", "T"});
  domain->Publish(events::TaskUpdated{1});
  domain->Publish(events::TaskStatusChanged{1, "draft", "collecting"});
  domain->Publish(events::HistoryAppended{1, "user", "привет"});
  domain->Publish(events::TraceAppended{1, "dev", "running"});
  domain->Publish(events::AgentActivity{1, "analyst", "decide"});
  domain->Publish(events::TaskDeleted{1});
  // If the domain side handled this line, Logs would gain an entry beyond the two expected below.
  domain->Publish(events::LogLine{"info", "on the wrong bus"});  // domain bus carries no log handler
  logs->Publish(events::LogLine{"error", "x failed"});
  logs->Publish(events::LogLine{"info", "y"});

  const std::vector<std::string> want = {"created 1 ui://sess-1 T", "updated 1",      "status 1 draft collecting",
                                         "history user привет",     "trace dev running", "activity analyst decide",
                                         "deleted 1"};
  // Both lists are awaited, since either bus may finish first. Order is checked only within each
  // list.
  ASSERT_TRUE(WaitUntil([&] { return view->Calls().size() == want.size() && view->Logs().size() == 2; }));
  EXPECT_EQ(view->Calls(), want);
  EXPECT_EQ(view->Logs(), (std::vector<std::string>{"error x failed", "info y"}));
  // Two hubs, two threads, neither of them this one.
  EXPECT_EQ(view->Threads().size(), 2u);
  EXPECT_EQ(view->Threads().count(std::this_thread::get_id()), 0u);

  c->Close();
  // Closing twice must be harmless.
  c->Close();
  EXPECT_EQ(domain->SubscribersCount(), 0);
  EXPECT_EQ(logs->SubscribersCount(), 0);
  domain->Publish(events::TaskUpdated{2});  // returns at once: nobody listens
  EXPECT_EQ(view->Calls().size(), want.size());
}

class DBStoreTest : public storetest::StoreTest {};

TEST_F(DBStoreTest, ReadsTasksHistoryAndTraces) {
  auto s = NewDBStore(store_);
  auto a = NewTask("424242", "first");
  auto b = NewTask("ui://sess-1", "second");
  // Both tasks are made back to back and could carry the same updated_at; moving the first back by
  // 3600 makes the expected order certain.
  Exec("UPDATE tasks SET updated_at = updated_at - 3600 WHERE id = " + std::to_string(a.ID));
  auto list = s->ListTasks(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b.ID);  // newest change first
  EXPECT_EQ((*list)[1].ChatID, "424242");

  // With the two tasks above this makes 207 rows, so a result of 200 shows the list is capped.
  for (int i = 0; i < 205; ++i) NewTask("c");
  list = s->ListTasks(ctx_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 200u);

  ASSERT_FALSE(store_->AppendHistory(ctx_, b.ID, "user", "u1"));
  ASSERT_FALSE(store_->AppendHistory(ctx_, b.ID, "assistant", "a1"));
  auto h = s->GetHistory(ctx_, b.ID);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (std::vector<storage::HistoryMsg>{{"user", "u1"}, {"assistant", "a1"}}));

  // Status is not set here, yet the trace must read back as running.
  storage::Trace tr;
  tr.TaskID = b.ID;
  tr.Agent = "dev";
  ASSERT_TRUE(store_->AppendTrace(ctx_, tr).has_value());
  auto traces = s->GetTraces(ctx_, b.ID);
  ASSERT_TRUE(traces.has_value());
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ((*traces)[0].Status, "running");

  auto got = s->GetTask(ctx_, b.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Title, "second");
  // An unknown id must give the not-found error rather than an empty task.
  auto missing = s->GetTask(ctx_, 99999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), storage::ErrTaskNotFound)) << missing.error().Message();
}

TEST(SubmitQueue, HandsOverInOrderWithoutHoldingTheCaller) {
  std::mutex gate;
  // Must be locked before the first Push, so that no handler can finish until the test lets it.
  std::unique_lock closed(gate);  // the handler waits here, like a router whose queue is full
  std::mutex mu;
  std::vector<std::string> got;
  chat::Handler h = [&](chat::Incoming in) {
    std::lock_guard g(gate);
    std::lock_guard lk(mu);
    got.push_back(in.UserID + ":" + in.Msg.Text);
  };
  SubmitQueue q;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) q.Push(h, chat::Incoming{"u" + std::to_string(i % 3), "a", {std::to_string(i)}, {}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // The count includes an item already handed to the blocked handler, so it is still 50 even if
  // the first one has left the line.
  EXPECT_EQ(q.Waiting(), 50u);
  closed.unlock();
  // Zero must mean that the last handler has returned, not just started, because got is read right
  // after.
  ASSERT_TRUE(WaitUntil([&] { return q.Waiting() == 0; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 50u);
  // Order holds across users, not just per user: for i = 4 the entry is "u1:4", directly after
  // "u0:3".
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "u" + std::to_string(i % 3) + ":" + std::to_string(i));
}

TEST(SubmitQueue, DestroyedWhileAHandlerIsHeldBack) {
  // The flags are shared and captured by value because the handler outlives the queue and may
  // outlive this test's scope if a check fails.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    SubmitQueue q;
    q.Push([release, entered, finished](chat::Incoming) {
      entered->store(true);
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished->store(true);
    }, chat::Incoming{});
    // Queued behind the blocked handler, so it must be dropped with the queue and never run.
    q.Push([](chat::Incoming) { ADD_FAILURE() << "ran after the queue was gone"; }, chat::Incoming{});
    // Makes sure the first handler is already running when the queue is destroyed; otherwise it
    // could be dropped unstarted and finished would stay false.
    ASSERT_TRUE(WaitUntil([&] { return entered->load(); }));
  }  // must not wait for the held-back handler
  // Set only after the queue is gone, so a destructor that waited for the handler would hang the
  // test here.
  release->store(true);
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }));
}

}  // namespace
}  // namespace corvantis::ui
