#include "events/bus.h"

#include <algorithm>
#include <atomic>

#include "events/log.h"

namespace corvantis::events {

Queue::Queue(std::size_t capacity)
    : ring_(std::max<std::size_t>(capacity, 1)),
      unclassified_(ring_.size(), false),
      wakeMark_(std::max<std::size_t>(ring_.size() / 2, 1)) {}

Event Queue::popLocked(bool& unclassified) {
  unclassified = unclassified_[head_];
  Event& slot = ring_[head_];
  Event ev;
  if (auto* line = std::get_if<LogLine>(&slot)) {
    // Copied, not moved: the slot keeps its buffers for the next line, so the logging thread
    // writes into memory it does not allocate, and every copy is allocated and freed on the
    // receiving side. (Passing buffers from one thread to another to be freed made the two
    // contend for the allocator on every line.)
    ev.emplace<LogLine>(*line);
    if (line->Text.capacity() > kKeepBytes) line->Text = std::string();
  } else {
    ev = std::move(slot);
  }
  if (++head_ == ring_.size()) head_ = 0;
  --count_;
  return ev;
}

// Wake-ups: a waiter clears the matching "wake sent" flag (under mu_) each time it starts to
// wait, and a notifier sends at most one notify_all per flag. A woken waiter that has not run
// yet is therefore not signalled again for every further event, which would cost a system call
// each time on a busy machine, and no waiter can miss a wake-up.

bool Queue::waitRoom(std::unique_lock<std::mutex>& lk) {
  while (!done_ && count_ == ring_.size()) {
    ++senders_;
    fullWakeSent_ = false;
    notFull_.wait(lk);
    --senders_;
  }
  return !done_;
}

std::size_t Queue::tailIndex() const {
  std::size_t tail = head_ + count_;  // no division on this path
  if (tail >= ring_.size()) tail -= ring_.size();
  return tail;
}

Event& Queue::tailSlot() { return ring_[tailIndex()]; }

void Queue::classify(Event& ev) {
  auto& line = std::get<LogLine>(ev);
  line.Level = ClassifyLevel(line.Text);
}

void Queue::committed(std::unique_lock<std::mutex>& lk) {
  ++count_;
  const bool wake = !emptyWakeSent_ && (receivers_ > 0 || (nappers_ > 0 && count_ >= wakeMark_));
  if (wake) emptyWakeSent_ = true;
  lk.unlock();
  // All: a napper and a sleeper may wait together, and only the sleeper may be due.
  if (wake) notEmpty_.notify_all();
}

bool Queue::put(Event&& ev) {
  std::unique_lock lk(mu_);
  if (!waitRoom(lk)) return false;
  unclassified_[tailIndex()] = false;
  Event& slot = tailSlot();
  auto* line = std::get_if<LogLine>(&ev);
  if (auto* old = std::get_if<LogLine>(&slot); line && old) {
    old->Level.assign(line->Level);  // into the slot's buffers; see popLocked
    old->Text.assign(line->Text);
  } else {
    slot = std::move(ev);
  }
  committed(lk);
  return true;
}

bool Queue::putLine(std::string_view text) {
  std::unique_lock lk(mu_);
  if (!waitRoom(lk)) return false;
  unclassified_[tailIndex()] = true;
  Event& slot = tailSlot();
  if (auto* old = std::get_if<LogLine>(&slot)) {
    old->Level.clear();
    old->Text.assign(text);
  } else {
    slot.emplace<LogLine>(std::string(), std::string(text));
  }
  committed(lk);
  return true;
}

void Queue::cancel() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
}

bool Queue::waitNotEmpty(std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> deadline) {
  while (count_ == 0 && !done_) {
    ++receivers_;
    emptyWakeSent_ = false;
    if (deadline) {
      notEmpty_.wait_until(lk, *deadline);
    } else {
      notEmpty_.wait(lk);
    }
    --receivers_;
    if (deadline && Clock::now() >= *deadline) break;
  }
  return count_ > 0;
}

void Queue::afterTake(std::unique_lock<std::mutex>& lk) {
  const bool wake = !fullWakeSent_ && senders_ > 0;
  if (wake) fullWakeSent_ = true;
  lk.unlock();
  // Several publishers may wait; each finds out for itself whether room is left.
  if (wake) notFull_.notify_all();
}

std::optional<Event> Queue::Receive() {
  std::unique_lock lk(mu_);
  if (!waitNotEmpty(lk, std::nullopt)) return std::nullopt;
  return takeOne(lk);
}

std::optional<Event> Queue::ReceiveFor(Clock::duration timeout) {
  std::unique_lock lk(mu_);
  if (!waitNotEmpty(lk, Clock::now() + timeout)) return std::nullopt;
  return takeOne(lk);
}

std::optional<Event> Queue::TryReceive() {
  std::unique_lock lk(mu_);
  if (count_ == 0) return std::nullopt;
  return takeOne(lk);
}

Event Queue::takeOne(std::unique_lock<std::mutex>& lk) {
  bool unclassified;
  Event ev = popLocked(unclassified);
  afterTake(lk);
  if (unclassified) classify(ev);
  return ev;
}

std::size_t Queue::ReceiveBatch(std::vector<Event>& out, std::size_t max, Clock::duration linger) {
  std::unique_lock lk(mu_);
  if (count_ == 0 && !done_ && linger > linger.zero()) {
    const auto until = Clock::now() + linger;
    while (!done_ && count_ < wakeMark_ && Clock::now() < until) {
      ++nappers_;
      emptyWakeSent_ = false;
      notEmpty_.wait_until(lk, until);
      --nappers_;
    }
  }
  if (!waitNotEmpty(lk, std::nullopt)) return 0;
  const std::size_t n = std::min(count_, max);
  const std::size_t first = out.size();
  std::vector<std::size_t> unclassified;
  for (std::size_t i = 0; i < n; ++i) {
    bool u;
    out.push_back(popLocked(u));
    if (u) unclassified.push_back(first + i);
  }
  afterTake(lk);
  for (std::size_t i : unclassified) classify(out[i]);
  return n;
}

std::size_t Queue::Len() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool Queue::Cancelled() const {
  std::lock_guard lk(mu_);
  return done_;
}

Bus::Bus(int bufSize) : bufSize_(bufSize > 0 ? static_cast<std::size_t>(bufSize) : 1) {}

std::pair<std::shared_ptr<Queue>, std::function<void()>> Bus::Subscribe() {
  auto q = std::make_shared<Queue>(bufSize_);
  {
    std::unique_lock lk(reg_->mu);
    auto next = std::make_shared<Set>(*reg_->subs);
    next->push_back(q);
    reg_->subs = std::move(next);
  }
  // The cancel holds the registry weakly: a subscription may outlive its bus.
  std::weak_ptr<Registry> weakReg = reg_;
  std::weak_ptr<Queue> weakQ = q;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto cancel = [weakReg, weakQ, fired] {
    if (fired->exchange(true)) return;
    auto q = weakQ.lock();
    if (q) q->cancel();
    auto reg = weakReg.lock();
    if (!reg || !q) return;
    std::unique_lock lk(reg->mu);
    auto next = std::make_shared<Set>(*reg->subs);
    std::erase(*next, q);
    reg->subs = std::move(next);
  };
  return {std::move(q), std::move(cancel)};
}

std::shared_ptr<const Bus::Set> Bus::snapshot() const {
  std::shared_lock lk(reg_->mu);
  return reg_->subs;
}

void Bus::deliver(const Set& subs, Event&& ev) {
  const std::size_t n = subs.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The last subscriber can take the event itself; the others get copies.
    if (i + 1 == n) {
      subs[i]->put(std::move(ev));
    } else {
      subs[i]->put(Event(ev));
    }
  }
}

void Bus::Publish(Event ev) { deliver(*snapshot(), std::move(ev)); }

void Bus::deliverLine(const Set& subs, std::string_view text) {
  for (const auto& q : subs) q->putLine(text);
}

int Bus::SubscribersCount() const {
  std::shared_lock lk(reg_->mu);
  return static_cast<int>(reg_->subs->size());
}

std::shared_ptr<Bus> New(int bufSize) { return std::make_shared<Bus>(bufSize); }

std::shared_ptr<LogBus> NewLogBus(int bufSize) { return std::make_shared<LogBus>(bufSize); }

}  // namespace corvantis::events
