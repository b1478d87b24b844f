/*
 * Exercises the hub, which subscribes to a bus when started and runs the handlers registered for
 * an event's type on its own thread, one event at a time. Handlers add short strings to a
 * recorder; the test thread waits for the expected number and compares the list, so order is
 * checked along with content. Closing ends the subscription, which frees a blocked publisher, then
 * waits for the handler in progress and drops what is still queued. A gate holds a handler in
 * place so that these steps can be observed.
 */
#include "events/hub.h"

#include <gtest/gtest.h>

#include "events/spawn.h"
#include "testutil/gate.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::events {
namespace {

using namespace std::chrono_literals;

// Too short a wait could miss a wrong release, but it cannot fail a correct run.
constexpr auto kStillBlocked = 50ms;
constexpr auto kDeadline = 5s;

// Collects what handlers saw, and lets a test wait for a number of entries.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    got_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Returns a copy of everything recorded once n entries are there or kDeadline has passed, so a
  // shortfall shows in the caller's comparison and not as a hang. It does not wait for surplus
  // entries.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kDeadline, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  // Guards got_, which handlers extend on a hub's thread while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

using testutil::Gate;

TEST(HubTest, DispatchesByTypeInQueueOrderAndRegistrationOrder) {
  auto bus = New(16);
  auto hub = NewHub(bus);
  Recorder rec;
  const std::string longTitle(100, 't');  // beyond any small-string buffer
  On<TaskStatusChanged>(*hub, [&](TaskStatusChanged e) { rec.Add("first " + std::to_string(e.ID) + " " + e.To); });
  On<TaskStatusChanged>(*hub, [&](TaskStatusChanged e) { rec.Add("second " + std::to_string(e.ID)); });
  On<TaskCreated>(*hub, [&](TaskCreated e) { rec.Add("created " + std::to_string(e.Title.size())); });
  // Sees the same event after another by-value handler; had that one been given the title by move,
  // the size here could be 0 instead of 100.
  On<TaskCreated>(*hub, [&](TaskCreated e) { rec.Add("created again " + std::to_string(e.Title.size())); });
  hub->Start();

  bus->Publish(TaskStatusChanged{1, "draft", "collecting"});
  bus->Publish(AgentActivity{1, "analyst", "decide"});  // no handler: ignored
  bus->Publish(TaskCreated{2, "42", longTitle});
  bus->Publish(TaskStatusChanged{2, "collecting", "ready"});

  // An event passes through all its handlers before the next is taken: both status handlers for
  // task 1, both created handlers, then both status handlers for task 2.
  std::vector<std::string> want = {"first 1 collecting", "second 1",   "created 100",
                                   "created again 100",  "first 2 ready", "second 2"};
  EXPECT_EQ(rec.WaitFor(want.size()), want);
  hub->Close();
}

TEST(HubTest, HandlerAddedAfterStartSeesLaterEvents) {
  auto bus = New(4);
  auto hub = NewHub(bus);
  Recorder rec;
  hub->Start();
  hub->On<TaskDeleted>([&](TaskDeleted e) { rec.Add("deleted " + std::to_string(e.ID)); });
  bus->Publish(TaskDeleted{9});
  EXPECT_EQ(rec.WaitFor(1), std::vector<std::string>{"deleted 9"});
}

TEST(HubTest, StartAndCloseActOnce) {
  auto bus = New(4);
  auto hub = NewHub(bus);
  hub->Start();
  hub->Start();
  // A second subscription from the repeated Start would make this 2.
  EXPECT_EQ(bus->SubscribersCount(), 1);
  hub->Close();
  hub->Close();
  EXPECT_EQ(bus->SubscribersCount(), 0);
  hub->Start();  // a closed hub is not restarted
  EXPECT_EQ(bus->SubscribersCount(), 0);
}

TEST(HubTest, CloseBeforeStartLeavesNoSubscriptionBehind) {
  auto bus = New(1);
  auto hub = NewHub(bus);
  hub->Close();
  hub->Start();
  EXPECT_EQ(bus->SubscribersCount(), 0);
  auto pub = testing::Spawn([bus] {
    // The queue holds one event, so a subscription left behind with no reader would block the
    // second of these five publishes.
    for (int i = 0; i < 5; ++i) bus->Publish(TaskUpdated{i});
  });
  EXPECT_EQ(pub.wait_for(kDeadline), std::future_status::ready) << "publisher stalled on a dead hub";
}

TEST(HubTest, CloseReleasesPublisherBlockedOnStuckHandler) {
  auto bus = New(2);
  auto hub = NewHub(bus);
  Gate gate;
  Recorder rec;
  On<TaskUpdated>(*hub, [&](TaskUpdated e) {
    rec.Add(std::to_string(e.ID));
    if (e.ID == 1) gate.Enter();
  });
  hub->Start();

  bus->Publish(TaskUpdated{1});
  // Event 1 must have left the queue before the rest is published; only then do 2 and 3 fill both
  // slots and 4 wait.
  ASSERT_TRUE(gate.WaitEntered(kDeadline));
  // The handler is stuck: two events fill the queue, the third publish waits.
  auto pub = testing::Spawn([bus] {
    for (int i = 2; i <= 4; ++i) bus->Publish(TaskUpdated{i});
  });
  ASSERT_EQ(pub.wait_for(kStillBlocked), std::future_status::timeout);

  // Runs on another thread because Close cannot return before the gate opens. It has to cancel the
  // subscription before it waits for the handler, or the publisher would stay blocked.
  auto closing = testing::Spawn([h = hub.get()] { h->Close(); });
  EXPECT_EQ(pub.wait_for(kDeadline), std::future_status::ready) << "Close did not release the publisher";
  // Close waits for the handler in progress.
  EXPECT_EQ(closing.wait_for(kStillBlocked), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready);

  // Events still queued at Close are dropped.
  EXPECT_EQ(rec.WaitFor(1), std::vector<std::string>{"1"});
  EXPECT_EQ(bus->SubscribersCount(), 0);
}

TEST(HubTest, HandlerMayCloseItsOwnHub) {
  auto bus = New(8);
  auto hub = NewHub(bus);
  Recorder rec;
  On<TaskUpdated>(*hub, [&](TaskUpdated e) {
    rec.Add(std::to_string(e.ID));
    // This call is on the hub's own thread, so it cannot wait for the running handler as a Close
    // from outside does: it would wait for itself.
    hub->Close();
  });
  hub->Start();
  bus->Publish(TaskUpdated{1});
  // The entry is added before the handler calls Close, so seeing it does not yet mean the hub is
  // closed; hence the polling below.
  EXPECT_EQ(rec.WaitFor(1), std::vector<std::string>{"1"});
  // The subscription is gone once the handler has closed the hub.
  for (auto until = std::chrono::steady_clock::now() + kDeadline;
       bus->SubscribersCount() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(bus->SubscribersCount(), 0);
  bus->Publish(TaskUpdated{2});
  hub.reset();  // the hub was closed on its own thread; destroying it here must be safe
  EXPECT_EQ(rec.WaitFor(1), std::vector<std::string>{"1"});
}

TEST(HubTest, TwoHubsOnOneBusEachSeeEverything) {
  auto bus = New(4);
  auto h1 = NewHub(bus);
  auto h2 = NewHub(bus);
  Recorder r1, r2;
  On<AgentActivity>(*h1, [&](AgentActivity e) { r1.Add(e.Stage); });
  On<AgentActivity>(*h2, [&](AgentActivity e) { r2.Add(e.Stage); });
  h1->Start();
  h2->Start();
  std::vector<std::string> want;
  // Fifty events against queues of four make the publisher wait for the hubs, and neither may take
  // an event away from the other.
  for (int i = 0; i < 50; ++i) {
    want.push_back("s" + std::to_string(i));
    bus->Publish(AgentActivity{1, "dev", want.back()});
  }
  EXPECT_EQ(r1.WaitFor(want.size()), want);
  EXPECT_EQ(r2.WaitFor(want.size()), want);
}

// Points standard error at a temporary file while alive.
class StderrToFile {
 public:
  // Works on descriptor 2 itself, so it catches output however it is written. The flush sends text
  // buffered earlier to the real standard error, and saved_ keeps a duplicate of that for Restore.
  StderrToFile() {
    char tmpl[] = "/tmp/hub_stderr_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    Restore();
    unlink(path_.c_str());
  }
  // Acts once: saved_ becomes -1, so the destructor's call does nothing after a test has already
  // restored the stream.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(HubTest, AThrowingHandlerIsReportedAndDispatchGoesOn) {
  // Declared first and so destroyed last, after the hub whose thread writes to the redirected
  // stream.
  StderrToFile err;
  auto bus = New(4);
  auto hub = NewHub(bus);
  Recorder rec;
  On<TaskUpdated>(*hub, [&](TaskUpdated e) {
    if (e.ID == 1) throw std::runtime_error("handler broke on 1");
    // An int has no what(), so this one must be reported as an unknown exception, unlike the
    // runtime_error for 1.
    if (e.ID == 2) throw 42;
    rec.Add("first " + std::to_string(e.ID));
  });
  On<TaskUpdated>(*hub, [&](TaskUpdated e) { rec.Add("second " + std::to_string(e.ID)); });
  hub->Start();
  for (int64_t id : {1, 2, 3}) bus->Publish(TaskUpdated{id});
  // The first handler records nothing for 1 and 2, yet the second still runs for both, and 3
  // reaches both handlers.
  std::vector<std::string> want = {"second 1", "second 2", "first 3", "second 3"};
  EXPECT_EQ(rec.WaitFor(want.size()), want);
  hub->Close();
  err.Restore();
  std::string text = err.Text();
  EXPECT_NE(text.find(" events: handler failed: handler broke on 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" events: handler failed: unknown exception\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvantis::events
