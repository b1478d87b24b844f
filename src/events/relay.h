#pragma once
// The other processes' writes to a shared store, as domain events on this process's bus: the
// store's notifications turned into the records events::Store publishes for this process's own
// writes, so a window shows another machine's progress as it happens. Notifications of this
// process's own writes are skipped (they were published when written).
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "events/event.h"
#include "storage/listener.h"
#include "storage/storage.h"

namespace corvantis::events {

class Relay {
 public:
  struct Hooks {
    // A task became "approved" in another process, or the link was (re)made and something may
    // have been missed: the worker looks at once.
    std::function<void()> Approved;
    // A message was put into the outbox (by any process, this one too).
    std::function<void()> Outbox;
  };

  // url names the same database as store; events may be null (only the hooks run).
  Relay(std::string url, std::shared_ptr<storage::Storage> store, std::shared_ptr<Publisher> events, Hooks hooks);
  void Start(const base::ContextPtr& ctx) { listener_.Start(ctx); }
  void Stop() { listener_.Stop(); }

 private:
  void relay(const storage::Notice& n);
  void publish(Event ev) const;

  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<Publisher> events_;
  Hooks hooks_;
  storage::Listener listener_;  // last: its thread uses the members above
};

}  // namespace corvantis::events
