#pragma once
// Sends the outbox: the messages other processes of a team (or this one) left for a task's owner
// in the shared store. Each is marked sent once its chat accepted it, so a sender that takes over
// from another one that died sends at most the one message that was in flight again.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace corvantis::app {

class OutboxPump {
 public:
  // Whether this process is the one to send the message (a message it does not take waits for
  // another process).
  using Accepts = std::function<bool(const storage::OutboxMsg&)>;
  using Deliver = std::function<base::Error(const base::ContextPtr&, const storage::OutboxMsg&)>;

  // How long a round waits for a wake-up before it looks anyway.
  static constexpr std::chrono::seconds kNet{5};
  // A message its chat refused this often is given up (logged), so it cannot hold up the rest.
  static constexpr int kMaxTries = 5;

  OutboxPump(std::shared_ptr<storage::Storage> store, Accepts accepts, Deliver deliver);

  // Looks at the outbox now. Safe from any thread.
  void Wake();
  // Asked right before each message goes out; an error ends the round (a sender that may no
  // longer be the one to send stops at once rather than send beside its successor).
  using Gate = std::function<base::Error()>;

  // Sends until ctx ends, oldest message first; returns then.
  void Run(const base::ContextPtr& ctx, Gate gate = {});

 private:
  // One pass over what waits; false when a delivery failed (the next pass waits for the net).
  bool round(const base::ContextPtr& ctx, const Gate& gate);
  // Delivers m and marks it sent; false when it is to be tried again later.
  bool send(const storage::OutboxMsg& m, const base::ContextPtr& ctx);
  static constexpr int kPage = 50;

  std::shared_ptr<storage::Storage> store_;
  Accepts accepts_;
  Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::map<int64_t, int> failures_;  // message id → refusals so far; only Run's thread uses it
};

}  // namespace corvantis::app
