/*
 * Turns the store listener's notices into domain events and hook calls. Outbox notices go straight
 * to their hook; other notices are dropped if they carry this store's own origin, and the rest are
 * mapped by kind, with the row read back where the notice lacks the content.
 */
#include "events/relay.h"

#include "base/log.h"

namespace corvantis::events {

Relay::Relay(std::string url, std::shared_ptr<storage::Storage> store, std::shared_ptr<Publisher> events, Hooks hooks)
    : store_(std::move(store)),
      events_(std::move(events)),
      hooks_(std::move(hooks)),
      listener_(
          std::move(url), [this](const storage::Notice& n) { relay(n); },
          [this] {
            if (hooks_.Approved) hooks_.Approved();
            if (hooks_.Outbox) hooks_.Outbox();
          }) {}

void Relay::publish(Event ev) const {
  if (events_) events_->Publish(std::move(ev));
}

void Relay::relay(const storage::Notice& n) {
  if (n.Kind == "outbox") {
    if (hooks_.Outbox) hooks_.Outbox();
    return;
  }
  // This test must stay below the outbox branch, whose hook also has to run for this process's own
  // messages. A notice with an empty origin is relayed.
  if (!n.Origin.empty() && n.Origin == store_->Origin()) return;
  const auto ctx = base::Background();
  if (n.Kind == "created") {
    // The task's fields are read rather than sent: a title may be longer than a notification.
    if (auto t = store_->GetTask(ctx, n.TaskID)) publish(TaskCreated{t->ID, t->ChatID, t->Title});
  } else if (n.Kind == "updated") {
    publish(TaskUpdated{n.TaskID});
  } else if (n.Kind == "deleted") {
    publish(TaskDeleted{n.TaskID});
  } else if (n.Kind == "status") {
    publish(TaskStatusChanged{n.TaskID, n.From, n.To});
    if (n.To == model::StatusApproved && hooks_.Approved) hooks_.Approved();
  } else if (n.Kind == "history") {
    // An entry that cannot be read, or that belongs to another task than the notice names, is
    // dropped silently.
    if (auto e = store_->GetHistoryEntry(ctx, n.HistoryID); e && e->first == n.TaskID) {
      publish(HistoryAppended{n.TaskID, e->second.Role, e->second.Content});
    }
  } else if (n.Kind == "trace") {
    publish(TraceAppended{n.TaskID, n.Agent, n.Status});
  }
}

}  // namespace corvantis::events
