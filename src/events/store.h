#pragma once
// The task store as its writers see it: every operation of storage::Storage, and after each
// write that committed, one event on the domain bus, so a window stays live without polling.
// Events go out only after the store call has returned (its transaction is over and its lock
// released), never for a write that failed.
//
//   CreateTask                          -> TaskCreated{ID, ChatID, Title}
//   UpdateTask                          -> TaskUpdated{ID}
//   UpdateTaskStatus(Leased), ClaimTask -> nothing: its caller publishes TaskStatusChanged
//   DeleteTask                          -> TaskDeleted{ID}
//   AppendHistory                       -> HistoryAppended{TaskID, Role, Content}
//   ClearHistory, DeleteTracesByAgent   -> TaskUpdated{TaskID} (what a task view shows changed)
//   AppendTrace                         -> TraceAppended{TaskID, Agent, "running"}
//   UpdateTraceStatus                   -> TraceAppended{TaskID, Agent, new status}
//   RecoverCutRun                       -> TaskUpdated{TaskID}
//   leases, repository holds, workers   -> nothing (no view shows them live)
//   PutPullRequest, StartFollowUp       -> TaskUpdated{TaskID}
//
// Trace output, session and usage updates, DeleteTrace and the other run-cut records publish nothing.
// Status changes are published by the components that make them (TaskStatusChanged), which
// know the old status.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events/event.h"
#include "storage/storage.h"

namespace corvantis::events {

// The writers (dialogue, worker, analyst) hold only this store, reads included, and never the one
// underneath: a write they reach can then not skip its event, and the few operations that publish
// nothing are forwarded here as well so that whether one publishes is decided in this one place.
class Store {
 public:
  // events may be null: the store is then used as it is, and nothing is published.
  Store(std::shared_ptr<storage::Storage> store, std::shared_ptr<Publisher> events);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store underneath, for readers (the window) and for closing it.
  const std::shared_ptr<storage::Storage>& Inner() const { return store_; }
  [[nodiscard]] base::Error Close() { return store_->Close(); }

  [[nodiscard]] base::Result<int64_t> CreateTask(const base::ContextPtr& ctx, storage::Task& t);
  [[nodiscard]] base::Result<storage::Task> GetTask(const base::ContextPtr& ctx, int64_t id) {
    return store_->GetTask(ctx, id);
  }
  [[nodiscard]] base::Error UpdateTask(const base::ContextPtr& ctx, storage::Task& t);
  // A write whose change is a new status: nothing is published here, the caller publishes the
  // one TaskStatusChanged, so a status change is one event rather than two.
  [[nodiscard]] base::Error UpdateTaskStatus(const base::ContextPtr& ctx, storage::Task& t) {
    return store_->UpdateTask(ctx, t);
  }
  // The same for the run holding lease (refused with storage::ErrLeaseLost once it lost it).
  [[nodiscard]] base::Error UpdateTaskStatusLeased(const base::ContextPtr& ctx, storage::Task& t,
                                                   const storage::Lease& lease) {
    return store_->UpdateTaskLeased(ctx, t, lease);
  }
  [[nodiscard]] base::Result<std::optional<storage::Claim>> ClaimTask(const base::ContextPtr& ctx,
                                                                      const std::string& owner,
                                                                      std::chrono::milliseconds lease) {
    return store_->ClaimTask(ctx, owner, lease);
  }
  [[nodiscard]] base::Error RenewLease(const base::ContextPtr& ctx, storage::Lease& lease,
                                       std::chrono::milliseconds length) {
    return store_->RenewLease(ctx, lease, length);
  }
  [[nodiscard]] base::Result<std::vector<storage::Claim>> ExpiredClaims(const base::ContextPtr& ctx, int limit) {
    return store_->ExpiredClaims(ctx, limit);
  }
  [[nodiscard]] base::Result<std::optional<storage::RepoLock>> LockRepos(const base::ContextPtr& ctx,
                                                                         const storage::Lease& lease,
                                                                         std::vector<std::string> repos) {
    return store_->LockRepos(ctx, lease, std::move(repos));
  }
  [[nodiscard]] base::Error UnlockRepos(const base::ContextPtr& ctx, const storage::Lease& lease) {
    return store_->UnlockRepos(ctx, lease);
  }
  [[nodiscard]] base::Error PutWorker(const base::ContextPtr& ctx, const storage::WorkerInfo& w) {
    return store_->PutWorker(ctx, w);
  }
  [[nodiscard]] base::Result<std::vector<storage::WorkerInfo>> ListWorkers(const base::ContextPtr& ctx) {
    return store_->ListWorkers(ctx);
  }
  [[nodiscard]] base::Error DeleteWorker(const base::ContextPtr& ctx, const std::string& owner) {
    return store_->DeleteWorker(ctx, owner);
  }
  bool Shared() const { return store_->Shared(); }
  [[nodiscard]] base::Result<storage::Task> GetActiveTaskByChatID(const base::ContextPtr& ctx,
                                                                  const std::string& chatID) {
    return store_->GetActiveTaskByChatID(ctx, chatID);
  }
  [[nodiscard]] base::Result<storage::Task> GetDialogueTaskByChatID(const base::ContextPtr& ctx,
                                                                    const std::string& chatID) {
    return store_->GetDialogueTaskByChatID(ctx, chatID);
  }
  [[nodiscard]] base::Result<std::vector<storage::Task>> ListTasks(const base::ContextPtr& ctx,
                                                                   const storage::TaskFilter& f) {
    return store_->ListTasks(ctx, f);
  }
  [[nodiscard]] base::Error DeleteTask(const base::ContextPtr& ctx, int64_t id);

  [[nodiscard]] base::Error AppendHistory(const base::ContextPtr& ctx, int64_t taskID, const std::string& role,
                                          const std::string& content);
  [[nodiscard]] base::Result<std::vector<storage::HistoryMsg>> GetHistory(const base::ContextPtr& ctx,
                                                                          int64_t taskID) {
    return store_->GetHistory(ctx, taskID);
  }
  [[nodiscard]] base::Error ClearHistory(const base::ContextPtr& ctx, int64_t taskID);

  [[nodiscard]] base::Result<int64_t> AppendTrace(const base::ContextPtr& ctx, storage::Trace& t);
  [[nodiscard]] base::Error UpdateTraceStatus(const base::ContextPtr& ctx, int64_t id,
                                              const model::TraceStatus& status);
  [[nodiscard]] base::Error UpdateTraceOutput(const base::ContextPtr& ctx, int64_t id, const std::string& output) {
    return store_->UpdateTraceOutput(ctx, id, output);
  }
  [[nodiscard]] base::Error UpdateTraceSessionID(const base::ContextPtr& ctx, int64_t id,
                                                 const std::string& sessionID) {
    return store_->UpdateTraceSessionID(ctx, id, sessionID);
  }
  [[nodiscard]] base::Error UpdateTraceUsage(const base::ContextPtr& ctx, int64_t id, const model::Usage& usage) {
    return store_->UpdateTraceUsage(ctx, id, usage);
  }
  [[nodiscard]] base::Result<model::Usage> GetTaskUsage(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->GetTaskUsage(ctx, taskID);
  }
  [[nodiscard]] base::Result<model::Usage> GetUsageSince(const base::ContextPtr& ctx, const storage::SQLiteTime& since) {
    return store_->GetUsageSince(ctx, since);
  }
  [[nodiscard]] base::Result<std::vector<storage::Trace>> GetTraces(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->GetTraces(ctx, taskID);
  }
  [[nodiscard]] base::Result<storage::Trace> GetLatestTrace(const base::ContextPtr& ctx, int64_t taskID,
                                                            const std::string& agent) {
    return store_->GetLatestTrace(ctx, taskID, agent);
  }
  [[nodiscard]] base::Error DeleteTracesByAgent(const base::ContextPtr& ctx, int64_t taskID,
                                                const std::string& agent);
  [[nodiscard]] base::Error DeleteTrace(const base::ContextPtr& ctx, int64_t id);
  // Set before the reviewer trace's final status, whose publication then covers it.
  [[nodiscard]] base::Error SetTraceCriteria(const base::ContextPtr& ctx, int64_t traceID,
                                             const std::vector<model::CriterionVerdict>& criteria) {
    return store_->SetTraceCriteria(ctx, traceID, criteria);
  }
  [[nodiscard]] base::Result<std::vector<model::CriterionVerdict>> LastReviewCriteria(const base::ContextPtr& ctx,
                                                                                      int64_t taskID) {
    return store_->LastReviewCriteria(ctx, taskID);
  }

  // Runs cut off by a stop or a crash. The recovery publishes TaskUpdated{TaskID}; the status
  // change itself is published by the worker, which makes it.
  [[nodiscard]] base::Error PutPullRequest(const base::ContextPtr& ctx, int64_t taskID,
                                           const storage::PullRequestRecord& pr);
  [[nodiscard]] base::Result<std::vector<storage::PullRequestRecord>> GetPullRequests(const base::ContextPtr& ctx,
                                                                                     int64_t taskID) {
    return store_->GetPullRequests(ctx, taskID);
  }
  [[nodiscard]] base::Result<std::vector<storage::WatchedPullRequest>> ListWatchedPullRequests(
      const base::ContextPtr& ctx) {
    return store_->ListWatchedPullRequests(ctx);
  }
  [[nodiscard]] base::Error SetPullRequestWatch(const base::ContextPtr& ctx, int64_t taskID, const std::string& repo,
                                                const storage::PullRequestWatch& watch) {
    return store_->SetPullRequestWatch(ctx, taskID, repo, watch);
  }
  [[nodiscard]] base::Result<storage::FollowUp> GetFollowUp(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->GetFollowUp(ctx, taskID);
  }
  // The status change is published by the caller, as for RecoverCutRun.
  [[nodiscard]] base::Error StartFollowUp(const base::ContextPtr& ctx, int64_t taskID, const std::string& pending,
                                          const std::vector<std::pair<std::string, storage::PullRequestWatch>>& seen);
  [[nodiscard]] base::Error EndFollowUp(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->EndFollowUp(ctx, taskID);
  }
  [[nodiscard]] base::Result<storage::RunCuts> GetRunCuts(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->GetRunCuts(ctx, taskID);
  }
  [[nodiscard]] base::Result<bool> MarkCleanStop(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->MarkCleanStop(ctx, taskID);
  }
  [[nodiscard]] base::Error EndRunCuts(const base::ContextPtr& ctx, int64_t taskID) {
    return store_->EndRunCuts(ctx, taskID);
  }
  [[nodiscard]] base::Result<int64_t> RecoverCutRun(const base::ContextPtr& ctx, int64_t taskID,
                                                    const model::Status& to, const storage::RunCuts& cuts,
                                                    const std::string& traceOutput, const storage::SQLiteTime& at,
                                                    const storage::Lease* expired = nullptr);

 private:
  void publish(Event ev) const;

  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<Publisher> events_;
  // Task and agent of the traces appended here whose status is still "running", so their
  // final status can be published without reading the row back.
  std::mutex mu_;
  std::map<int64_t, std::pair<int64_t, std::string>> open_;
};

// A Store over store that publishes to events (null: publishes nothing).
std::shared_ptr<Store> NewStore(std::shared_ptr<storage::Storage> store, std::shared_ptr<Publisher> events = nullptr);

}  // namespace corvantis::events
