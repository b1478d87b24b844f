#pragma once
// In-process publish/subscribe. Every subscriber owns a bounded FIFO queue; a publisher waits
// while a live subscriber's queue is full, so nothing is dropped for a subscriber that is
// still there. Cancelling a subscription releases publishers waiting on it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.h"

namespace corvantis::events {

class Bus;

// The receive side of one subscription. Events left in it after cancellation stay readable.
class Queue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Queue(std::size_t capacity);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for the next event; nullopt once the subscription is cancelled and the queue is empty.
  std::optional<Event> Receive();
  // Like Receive but gives up after timeout (nullopt).
  std::optional<Event> ReceiveFor(Clock::duration timeout);
  // The next event if one is queued now.
  std::optional<Event> TryReceive();
  // Waits like Receive, then takes up to max queued events into out (appended).
  // Returns how many were taken; 0 means cancelled and empty.
  // With a linger, a receiver that finds the queue empty first naps that long without asking
  // publishers to wake it (unless the queue gets half full), so a steady stream costs one
  // wake-up per nap instead of one per event; an idle queue is slept on as usual afterwards.
  std::size_t ReceiveBatch(std::vector<Event>& out, std::size_t max, Clock::duration linger = {});

  std::size_t Len() const;
  std::size_t Capacity() const { return ring_.size(); }
  bool Cancelled() const;

 private:
  friend class Bus;
  // A slot keeps at most this much line text allocated between uses.
  static constexpr std::size_t kKeepBytes = 1024;

  // Waits until ev fits or the subscription is cancelled; false when it was skipped.
  bool put(Event&& ev);
  // put for a captured log line, written straight into the slot's buffers. Its level is
  // inferred when it is received, on the receiving thread rather than the logging one.
  bool putLine(std::string_view text);
  bool waitRoom(std::unique_lock<std::mutex>& lk);
  std::size_t tailIndex() const;
  Event& tailSlot();
  // Counts the event written into tailSlot, unlocks and wakes a receiver if one is due.
  void committed(std::unique_lock<std::mutex>& lk);
  void cancel();
  // Takes the head event; unclassified tells whether it is a captured line still without level.
  Event popLocked(bool& unclassified);
  Event takeOne(std::unique_lock<std::mutex>& lk);
  static void classify(Event& line);
  // Waits (until the deadline, if any) for an event or cancellation; true when one is queued.
  bool waitNotEmpty(std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> deadline);
  // Unlocks after events were taken, waking waiting publishers once.
  void afterTake(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<Event> ring_;
  std::vector<bool> unclassified_;  // per slot: a line from putLine
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t wakeMark_;            // queue length at which napping receivers are woken
  int receivers_ = 0;               // receivers the next event must wake
  int nappers_ = 0;                 // receivers lingering in ReceiveBatch
  int senders_ = 0;                 // publishers waiting for room
  bool emptyWakeSent_ = false;      // receivers were notified and have not waited again since
  bool fullWakeSent_ = false;       // the same for publishers
  bool done_ = false;               // cancelled
};

class Bus : public Publisher {
 public:
  // Each subscriber gets a queue of bufSize events (at least one).
  explicit Bus(int bufSize);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Registers a subscriber. The cancel operation acts once however often it is called, and
  // stays safe to call after the bus is gone.
  [[nodiscard]] std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  // Delivers ev to every subscriber registered at the moment of the call, one after the other.
  void Publish(Event ev) override;
  int SubscribersCount() const;

 private:
  friend class LogWriter;
  using Set = std::vector<std::shared_ptr<Queue>>;
  struct Registry {
    mutable std::shared_mutex mu;
    // Replaced, never mutated, so a publisher's snapshot is one pointer copy.
    std::shared_ptr<const Set> subs = std::make_shared<const Set>();
  };

  // The subscribers of this moment; then delivery with no lock held.
  std::shared_ptr<const Set> snapshot() const;
  static void deliver(const Set& subs, Event&& ev);
  static void deliverLine(const Set& subs, std::string_view text);

  std::size_t bufSize_;
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
};

std::shared_ptr<Bus> New(int bufSize);

// The log line stream. A type of its own so it cannot be handed where the domain bus belongs;
// it forwards to the one bus it wraps.
class LogBus {
 public:
  explicit LogBus(int bufSize) : bus_(std::make_shared<Bus>(bufSize)) {}

  [[nodiscard]] std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe() {
    return bus_->Subscribe();
  }
  void Publish(Event ev) { bus_->Publish(std::move(ev)); }
  int SubscribersCount() const { return bus_->SubscribersCount(); }

  // The wrapped bus, for the log capture and the log hub.
  const std::shared_ptr<Bus>& Inner() const { return bus_; }

 private:
  std::shared_ptr<Bus> bus_;
};

std::shared_ptr<LogBus> NewLogBus(int bufSize);

}  // namespace corvantis::events
