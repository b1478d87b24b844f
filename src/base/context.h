#pragma once
// Cancellation context of every long-running call: cancel with a cause, deadline, values,
// interruptible sleeps and done-callbacks (which kill child processes or abort transfers).
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace corvantis::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Empty while running; ErrCanceled, ErrDeadlineExceeded or the cancel cause afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done, or until timeout passes; returns Done().
  bool Wait(std::optional<Clock::duration> timeout = std::nullopt) const;
  // Sleeps for d unless the context ends first; true when the full time passed.
  bool SleepFor(Clock::duration d) const;

  // Runs cb once when the context ends (at once, on this thread, if it already has).
  // Returns an id for RemoveOnDone; 0 when cb already ran.
  uint64_t OnDone(std::function<void()> cb);
  // After it returns, cb neither runs nor is still running on another thread, so what cb
  // reaches may go. Never call it holding a lock that cb takes.
  void RemoveOnDone(uint64_t id);

  // Value stored under key by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;

  void Cancel(Error cause = ErrCanceled);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
  friend ContextPtr WithValue(const ContextPtr&, const void*, std::any);
  Context() = default;
  static ContextPtr makeChild(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextID_ = 1;
  // The callback Cancel is running now, and on which thread.
  uint64_t runningID_ = 0;
  std::thread::id runner_;
  mutable std::condition_variable ranCv_;
  ContextPtr parent_;
  uint64_t parentReg_ = 0;
  uint64_t timerID_ = 0;
  const void* key_ = nullptr;
  std::any value_;
};

// A context that never ends.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

}  // namespace corvantis::base
