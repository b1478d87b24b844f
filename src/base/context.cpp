#include "base/context.h"

#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/log.h"

namespace corvantis::base {

namespace {

// One process-wide timer thread serves every deadline.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: contexts may outlive static teardown
    return *t;
  }
  uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    q_.emplace(std::make_pair(when, id), std::move(fn));
    cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    for (auto it = q_.begin(); it != q_.end(); ++it)
      if (it->first.second == id) {
        q_.erase(it);
        return;
      }
  }

 private:
  Timers() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (auto when = it->first.first; Clock::now() < when) {
        // A copy: Remove may erase the node while we wait.
        cv_.wait_until(lk, when);
        continue;
      }
      auto fn = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // This one thread serves every deadline of the process: it must outlive a bad callback.
        Log("context: deadline callback failed: {}", CaughtText());
      }
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> q_;
  uint64_t next_ = 1;
};

}  // namespace

Context::~Context() {
  if (parent_ && parentReg_) parent_->RemoveOnDone(parentReg_);
  if (timerID_) Timers::Get().Remove(timerID_);
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(mu_);
  if (deadline_) return deadline_;
  return parent_ ? parent_->Deadline() : std::nullopt;
}

bool Context::Wait(std::optional<Clock::duration> timeout) const {
  std::unique_lock lk(mu_);
  if (timeout) return cv_.wait_for(lk, *timeout, [&] { return done_; });
  cv_.wait(lk, [&] { return done_; });
  return true;
}

bool Context::SleepFor(Clock::duration d) const { return !Wait(d); }

uint64_t Context::OnDone(std::function<void()> cb) {
  std::unique_lock lk(mu_);
  if (done_) {
    lk.unlock();
    cb();
    return 0;
  }
  uint64_t id = nextID_++;
  callbacks_.emplace(id, std::move(cb));
  return id;
}

void Context::RemoveOnDone(uint64_t id) {
  if (id == 0) return;  // it ran at once, in OnDone
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // From inside the callback itself (or one it led to) waiting would never end.
  if (runner_ == std::this_thread::get_id()) return;
  ranCv_.wait(lk, [&] { return runningID_ != id; });
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->key_ == key) return &c->value_;
  return nullptr;
}

void Context::Cancel(Error cause) {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = cause ? cause : ErrCanceled;
  }
  cv_.notify_all();
  // One at a time, each taken out under the lock: a callback removed before its turn never runs,
  // and one removed during its run is waited for.
  for (;;) {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      if (callbacks_.empty()) break;
      auto first = callbacks_.begin();
      runningID_ = first->first;
      runner_ = std::this_thread::get_id();
      cb = std::move(first->second);
      callbacks_.erase(first);
    }
    Defer ran([&] {
      cb = nullptr;  // what it holds goes before anyone is told it ran
      {
        std::lock_guard lk(mu_);
        runningID_ = 0;
        runner_ = {};
      }
      ranCv_.notify_all();
    });
    cb();
  }
}

ContextPtr Background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::makeChild(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  c->parentReg_ = parent->OnDone([weak, parent = parent.get()] {
    if (auto s = weak.lock()) s->Cancel(parent->Err());
  });
  return c;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr c = Context::makeChild(parent);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(c->mu_);
    c->deadline_ = deadline;
  }
  std::weak_ptr<Context> weak = c;
  uint64_t id = Timers::Get().Add(deadline, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  std::lock_guard lk(c->mu_);
  c->timerID_ = id;
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  ContextPtr c = Context::makeChild(parent);
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

}  // namespace corvantis::base
