#include "events/hub.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace corvantis::events {

namespace {
// Events taken off the queue per wake-up; frees room for publishers in one step.
constexpr std::size_t kBatch = 64;
// How long the dispatcher waits for more events before it needs a publisher to wake it. Saves a
// wake-up per event under a steady stream (log lines); adds at most this much latency.
constexpr auto kLinger = std::chrono::microseconds(200);
}  // namespace

struct Hub::State {
  std::shared_ptr<Bus> bus;
  std::atomic<bool> done{false};

  std::mutex lifeMu;  // orders Start against Close
  bool closed = false;
  std::shared_ptr<Queue> ch;
  std::function<void()> unsub;
  std::thread thread;

  std::mutex mu;  // guards handlers
  // Lists are replaced on registration, never changed in place.
  std::array<std::shared_ptr<const List>, EventKinds> handlers;
  // Bumped under mu by every registration, so the dispatcher re-reads the table only then.
  std::atomic<uint64_t> generation{0};

  // The dispatcher's own copy of the table (touched by the hub thread only).
  std::array<std::shared_ptr<const List>, EventKinds> seen;
  uint64_t seenGeneration = ~uint64_t{0};

  // The last reference may be dropped by the dispatching thread itself.
  ~State() {
    if (thread.joinable()) thread.detach();
  }

  void run(const std::shared_ptr<Queue>& q) {
    std::vector<Event> batch;
    batch.reserve(kBatch);
    while (!done.load(std::memory_order_acquire)) {
      batch.clear();
      if (q->ReceiveBatch(batch, kBatch, kLinger) == 0) break;
      for (auto& ev : batch) {
        if (done.load(std::memory_order_acquire)) break;
        dispatch(ev);
      }
    }
    close();
  }

  void dispatch(Event& ev) {
    if (generation.load(std::memory_order_acquire) != seenGeneration) {
      std::lock_guard lk(mu);
      seen = handlers;
      seenGeneration = generation.load(std::memory_order_relaxed);
    }
    // `seen` changes only here, so the list outlives the calls even if a handler registers more.
    const std::shared_ptr<const List>& list = seen[ev.index()];
    if (!list) return;
    const std::size_t n = list->size();
    for (std::size_t i = 0; i < n; ++i) {
      try {
        (*list)[i](ev, i + 1 == n);
      } catch (...) {
        // One broken handler must not end dispatching for everyone else.
        handlerFailed();
      }
    }
  }

  // Written straight to standard error: this hub may be the one that carries log lines, and a
  // logged line would come back to it (and wait on its own queue when that is full).
  static void handlerFailed() {
    base::StderrOutput()->Write(base::LogPrefix() + "events: handler failed: " + base::CaughtText() + "\n");
  }

  void close() {
    std::function<void()> cancel;
    std::thread t;
    {
      std::lock_guard lk(lifeMu);
      if (closed) return;
      closed = true;
      done.store(true, std::memory_order_release);
      cancel = std::move(unsub);
      t = std::move(thread);
    }
    // Cancelling wakes the dispatcher and releases publishers waiting on our full queue.
    if (cancel) cancel();
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
};

Hub::Hub(std::shared_ptr<Bus> bus) : st_(std::make_shared<State>()) { st_->bus = std::move(bus); }

Hub::~Hub() { st_->close(); }

void Hub::Start() {
  std::lock_guard lk(st_->lifeMu);
  // A closed hub stays closed: subscribing now would leave a queue nobody drains, and
  // publishers would stall once it filled.
  if (st_->ch || st_->closed || !st_->bus) return;
  auto [q, cancel] = st_->bus->Subscribe();
  st_->ch = q;
  st_->unsub = std::move(cancel);
  st_->thread = std::thread([st = st_, q] { st->run(q); });
}

void Hub::Close() { st_->close(); }

void Hub::addHandler(std::size_t kind, Erased h) {
  std::lock_guard lk(st_->mu);
  auto next = st_->handlers[kind] ? std::make_shared<List>(*st_->handlers[kind]) : std::make_shared<List>();
  next->push_back(std::move(h));
  st_->handlers[kind] = std::move(next);
  st_->generation.fetch_add(1, std::memory_order_release);
}

std::unique_ptr<Hub> NewHub(std::shared_ptr<Bus> bus) { return std::make_unique<Hub>(std::move(bus)); }

}  // namespace corvantis::events
