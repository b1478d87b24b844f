/*
 * Exercises the blocking event bus: a publish puts the event into the queue of each current
 * subscriber and waits while one of them is full, until a receiver takes an event or that
 * subscription is cancelled. Subscribing gives a shared queue and a cancel function, and the tests
 * read the queue directly. Where a publisher should block, it runs on another thread: its future
 * must still be pending after a short wait, then the test releases it and waits under a deadline.
 * IDs tell the events apart, so order, loss and late joining show as number comparisons.
 */
#include "events/bus.h"

#include <gtest/gtest.h>

#include "events/spawn.h"

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace corvantis::events {
namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly unblocked publisher to have returned.
constexpr auto kStillBlocked = 50ms;
// Bound for what must happen. A wait ends as soon as its result is there, so only a failing run
// spends all of it.
constexpr auto kDeadline = 5s;

Event status(int64_t id) { return TaskStatusChanged{id, "draft", "collecting"}; }

// No event gives -1, an ID no test here publishes, so an empty queue fails the comparison instead
// of being dereferenced.
int64_t idOf(const std::optional<Event>& ev) {
  if (!ev) return -1;
  return std::get<TaskStatusChanged>(*ev).ID;
}

// The lambda keeps its own reference to the bus, so a publisher still blocked when a test ends
// early does not lose it.
std::future<void> publishAsync(const std::shared_ptr<Bus>& bus, Event ev) {
  return testing::Spawn([bus, ev] { bus->Publish(ev); });
}

static_assert(!std::is_convertible_v<LogBus*, Publisher*>, "the log bus must not pass for the domain bus");
static_assert(!std::is_convertible_v<LogBus*, Bus*>);

TEST(BusTest, PublishWithoutSubscribersReturnsAtOnce) {
  Bus bus(1);
  for (int i = 0; i < 10; ++i) bus.Publish(status(i));  // would block on any queue of one
  EXPECT_EQ(bus.SubscribersCount(), 0);
}

TEST(BusTest, FullQueueBlocksPublisherUntilOneEventIsTaken) {
  auto bus = New(2);
  auto [q, cancel] = bus->Subscribe();
  bus->Publish(status(1));
  bus->Publish(status(2));

  auto pending = publishAsync(bus, status(3));
  ASSERT_EQ(pending.wait_for(kStillBlocked), std::future_status::timeout) << "publisher did not wait";
  // Subscribing and counting must not wait behind the blocked publisher.
  EXPECT_EQ(bus->SubscribersCount(), 1);

  // Taking 1 frees one of the two slots; the waiting 3 goes in behind 2, which is why 2 and 3
  // follow.
  EXPECT_EQ(idOf(q->TryReceive()), 1);
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(idOf(q->TryReceive()), 2);
  EXPECT_EQ(idOf(q->TryReceive()), 3);
  EXPECT_FALSE(q->TryReceive().has_value());
  cancel();
}

TEST(BusTest, CancelReleasesBlockedPublisherAndKeepsQueuedEvents) {
  auto bus = New(2);
  auto [q, cancel] = bus->Subscribe();
  bus->Publish(status(1));
  bus->Publish(status(2));
  auto pending = publishAsync(bus, status(3));
  ASSERT_EQ(pending.wait_for(kStillBlocked), std::future_status::timeout);

  // Events 1 and 2 fill the queue here, so 3 is given up for this subscriber, not kept for when
  // room appears.
  cancel();
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(bus->SubscribersCount(), 0);

  bus->Publish(status(4));
  // What was queued before the cancel is still there; the skipped and later events are not.
  EXPECT_EQ(idOf(q->Receive()), 1);
  EXPECT_EQ(idOf(q->Receive()), 2);
  EXPECT_FALSE(q->Receive().has_value()) << "Receive must not wait on a cancelled, empty queue";
  EXPECT_TRUE(q->Cancelled());
}

TEST(BusTest, CancelTwiceRemovesOnlyItsOwnSubscriber) {
  Bus bus(4);
  auto [q1, cancel1] = bus.Subscribe();
  auto [q2, cancel2] = bus.Subscribe();
  EXPECT_EQ(bus.SubscribersCount(), 2);
  cancel1();
  // If the repeated cancel removed some other entry, the count would fall to 0 and q2 would miss
  // event 7.
  cancel1();
  EXPECT_EQ(bus.SubscribersCount(), 1);
  bus.Publish(status(7));
  EXPECT_EQ(idOf(q2->TryReceive()), 7);
  EXPECT_FALSE(q1->TryReceive().has_value());
  cancel2();
}

TEST(BusTest, SubscriberJoiningDuringPublishMissesThatEvent) {
  auto bus = New(1);
  auto [slow, cancelSlow] = bus->Subscribe();
  bus->Publish(status(1));
  auto pending = publishAsync(bus, status(2));  // waits on the full queue of `slow`
  ASSERT_EQ(pending.wait_for(kStillBlocked), std::future_status::timeout);

  // Subscribing does not wait for the blocked publisher.
  auto late = testing::Spawn([bus] { return bus->Subscribe(); });
  ASSERT_EQ(late.wait_for(kDeadline), std::future_status::ready);
  auto [lateQ, cancelLate] = late.get();

  EXPECT_EQ(idOf(slow->Receive()), 1);
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(idOf(slow->Receive()), 2);
  // The publish of 2 has returned by now, so an empty queue proves that its receivers were fixed
  // before the late one joined.
  EXPECT_FALSE(lateQ->TryReceive().has_value());

  bus->Publish(status(3));
  EXPECT_EQ(idOf(lateQ->TryReceive()), 3);
  cancelSlow();
  cancelLate();
}

TEST(BusTest, EveryPublisherOrderIsKeptForEverySubscriber) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;
  Bus bus(3);  // small, so publishers keep waiting on full queues
  auto [a, cancelA] = bus.Subscribe();
  auto [b, cancelB] = bus.Subscribe();

  auto consume = [](std::shared_ptr<Queue> q) {
    std::map<int64_t, std::vector<int64_t>> seen;  // publisher -> sequence numbers
    // Ends after 8000 events, or after a silence of kDeadline, so a lost event ends in a failed
    // comparison.
    for (int n = 0; n < kPublishers * kEach; ++n) {
      auto ev = q->ReceiveFor(kDeadline);
      if (!ev) break;
      const auto& rec = std::get<TaskUpdated>(*ev);
      // The ID packs publisher and sequence number: 4001 / 2000 is publisher 2, and 4001 % 2000 is
      // its event 1.
      seen[rec.ID / kEach].push_back(rec.ID % kEach);
    }
    return seen;
  };
  // Both consumers have to drain while the publishers run: with three slots per queue, the joins
  // below would otherwise never return.
  auto fa = std::async(std::launch::async, consume, a);
  auto fb = std::async(std::launch::async, consume, b);

  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&bus, p] {
      for (int i = 0; i < kEach; ++i) bus.Publish(TaskUpdated{int64_t{p} * kEach + i});
    });
  }
  for (auto& t : pubs) t.join();

  std::vector<int64_t> want(kEach);
  for (int i = 0; i < kEach; ++i) want[i] = i;
  // Only the order within one publisher is promised; how the four interleave is left open.
  for (auto* f : {&fa, &fb}) {
    auto seen = f->get();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPublishers));
    for (auto& [pub, seq] : seen) EXPECT_EQ(seq, want) << "publisher " << pub;
  }
  cancelA();
  cancelB();
}

TEST(BusTest, NonPositiveSizeStillQueuesOneEvent) {
  auto bus = New(0);
  auto [q, cancel] = bus->Subscribe();
  bus->Publish(status(1));  // must not wait forever
  EXPECT_EQ(idOf(q->TryReceive()), 1);
  cancel();
}

TEST(BusTest, LogBusForwardsToItsInnerBus) {
  auto logs = NewLogBus(8);
  auto [q, cancel] = logs->Inner()->Subscribe();
  EXPECT_EQ(logs->SubscribersCount(), 1);
  logs->Publish(LogLine{"info", "x"});
  auto ev = q->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<LogLine>(*ev).Text, "x");
  cancel();
  EXPECT_EQ(logs->SubscribersCount(), 0);
}

// A subscription may outlive its bus: what was queued stays readable, and cancelling still ends
// the queue for its receiver.
TEST(BusTest, CancelOutlivesTheBus) {
  std::shared_ptr<Queue> q;
  std::function<void()> cancel;
  {
    Bus bus(2);
    // Assigned to outer variables because the queue and the cancel function must survive the scope
    // that destroys the bus.
    std::tie(q, cancel) = bus.Subscribe();
    bus.Publish(status(7));
  }
  // Destroying the bus does not mark the queue cancelled; that takes the call to cancel.
  EXPECT_FALSE(q->Cancelled());
  cancel();
  cancel();  // twice is harmless
  EXPECT_TRUE(q->Cancelled());
  EXPECT_EQ(idOf(q->Receive()), 7);
  EXPECT_FALSE(q->Receive().has_value());
}

}  // namespace
}  // namespace corvantis::events
