/*
 * Sends writes to the underlying storage and follows the successful ones with an event, except
 * DeleteTrace, which just tidies up. A status update carries a trace id but no task or agent, so
 * AppendTrace remembers both in open_ and UpdateTraceStatus looks them up there. The mutex guards
 * that map alone and is released before publishing, so a subscriber that calls back into this
 * store does not deadlock on it.
 */
#include "events/store.h"

#include <optional>

namespace corvantis::events {

Store::Store(std::shared_ptr<storage::Storage> store, std::shared_ptr<Publisher> events)
    : store_(std::move(store)), events_(std::move(events)) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<storage::Storage> store, std::shared_ptr<Publisher> events) {
  return std::make_shared<Store>(std::move(store), std::move(events));
}

void Store::publish(Event ev) const {
  if (events_) events_->Publish(std::move(ev));
}

base::Result<int64_t> Store::CreateTask(const base::ContextPtr& ctx, storage::Task& t) {
  auto id = store_->CreateTask(ctx, t);
  if (id) publish(TaskCreated{*id, t.ChatID, t.Title});
  return id;
}

base::Error Store::UpdateTask(const base::ContextPtr& ctx, storage::Task& t) {
  auto err = store_->UpdateTask(ctx, t);
  if (!err) publish(TaskUpdated{t.ID});
  return err;
}

base::Error Store::DeleteTask(const base::ContextPtr& ctx, int64_t id) {
  auto err = store_->DeleteTask(ctx, id);
  if (!err) {
    {
      std::lock_guard lk(mu_);
      // Forgets the traces of the deleted task, so a late status update for one of them finds no
      // owner and sends no TraceAppended after TaskDeleted.
      std::erase_if(open_, [id](const auto& kv) { return kv.second.first == id; });
    }
    publish(TaskDeleted{id});
  }
  return err;
}

base::Error Store::AppendHistory(const base::ContextPtr& ctx, int64_t taskID, const std::string& role,
                                 const std::string& content) {
  auto err = store_->AppendHistory(ctx, taskID, role, content);
  if (!err) publish(HistoryAppended{taskID, role, content});
  return err;
}

base::Error Store::ClearHistory(const base::ContextPtr& ctx, int64_t taskID) {
  auto err = store_->ClearHistory(ctx, taskID);
  if (!err) publish(TaskUpdated{taskID});
  return err;
}

base::Result<int64_t> Store::AppendTrace(const base::ContextPtr& ctx, storage::Trace& t) {
  auto id = store_->AppendTrace(ctx, t);
  if (id) {
    {
      std::lock_guard lk(mu_);
      // Recorded before the event goes out, so that a subscriber reacting with a status update
      // already finds the owner.
      open_[*id] = {t.TaskID, t.Agent};
    }
    publish(TraceAppended{t.TaskID, t.Agent, t.Status});
  }
  return id;
}

base::Error Store::UpdateTraceStatus(const base::ContextPtr& ctx, int64_t id, const model::TraceStatus& status) {
  auto err = store_->UpdateTraceStatus(ctx, id, status);
  if (err) return err;
  // Holds a copy, because the map entry may be erased below and the event is sent after the lock
  // is released.
  std::optional<std::pair<int64_t, std::string>> owner;
  {
    std::lock_guard lk(mu_);
    if (auto it = open_.find(id); it != open_.end()) {
      owner = it->second;
      // A trace set to running again keeps its entry. The first other status removes it, so a
      // second final status still reaches the storage but sends no event.
      if (status != model::TraceRunning) open_.erase(it);
    }
  }
  // There is no owner for a trace that was not appended through this object; its row is updated
  // without an event.
  if (owner) publish(TraceAppended{owner->first, owner->second, status});
  return {};
}

base::Error Store::DeleteTracesByAgent(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent) {
  auto err = store_->DeleteTracesByAgent(ctx, taskID, agent);
  if (err) return err;
  {
    std::lock_guard lk(mu_);
    std::erase_if(open_, [&](const auto& kv) { return kv.second.first == taskID && kv.second.second == agent; });
  }
  // One event stands for the whole removal, however many traces it took.
  publish(TaskUpdated{taskID});
  return {};
}

base::Error Store::DeleteTrace(const base::ContextPtr& ctx, int64_t id) {
  auto err = store_->DeleteTrace(ctx, id);
  if (!err) {
    std::lock_guard lk(mu_);
    open_.erase(id);
  }
  return err;
}

base::Result<int64_t> Store::RecoverCutRun(const base::ContextPtr& ctx, int64_t taskID, const model::Status& to,
                                           const storage::RunCuts& cuts, const std::string& traceOutput,
                                           const storage::SQLiteTime& at, const storage::Lease* expired) {
  auto closed = store_->RecoverCutRun(ctx, taskID, to, cuts, traceOutput, at, expired);
  // Tests for success, not for the number inside: a result of 0 is announced too.
  if (closed) publish(TaskUpdated{taskID});
  return closed;
}

base::Error Store::PutPullRequest(const base::ContextPtr& ctx, int64_t taskID, const storage::PullRequestRecord& pr) {
  auto err = store_->PutPullRequest(ctx, taskID, pr);
  if (!err) publish(TaskUpdated{taskID});
  return err;
}

base::Error Store::StartFollowUp(const base::ContextPtr& ctx, int64_t taskID, const std::string& pending,
                                 const std::vector<std::pair<std::string, storage::PullRequestWatch>>& seen) {
  auto err = store_->StartFollowUp(ctx, taskID, pending, seen);
  if (!err) publish(TaskUpdated{taskID});
  return err;
}

}  // namespace corvantis::events
