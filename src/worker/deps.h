#pragma once
// What every piece of the worker (the poll loop, a task run, the post-mortem) reaches: the
// store, the agent runner, the owner's chat and the event bus, with the few steps they share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "events/event.h"
#include "events/store.h"
#include "model/status.h"
#include "model/usage.h"
#include "opencode/live.h"
#include "opencode/runner.h"
#include "storage/models.h"
#include "worker/notifier.h"
#include "worker/options.h"

namespace corvantis::worker {

// What one run of a task has spent so far, against the task's budget. Each run counts from
// zero, so a retried task gets its whole budget again.
class RunSpend {
 public:
  explicit RunSpend(model::Budget budget) : budget_(budget) {}
  // Whether the run, with the agent now at work having spent current, is still within the
  // budget; the first time it is not, the reason is kept (Exceeded).
  bool Within(const model::Usage& current);
  // An agent run of this task run has ended having spent u.
  void Add(const model::Usage& u);
  // "$1.20 из $1.00" or "5000 токенов из 4000" once the budget was reached; empty before.
  std::string Exceeded() const;

 private:
  const model::Budget budget_;
  mutable std::mutex mu_;
  model::Usage done_;
  std::string exceeded_;
};

// Binds the spend of a task run to the agent runs made under the returned context.
base::ContextPtr WithRunSpend(const base::ContextPtr& parent, std::shared_ptr<RunSpend> spend);

// The agent runs under the returned context may write the task's checkouts (the dev's); the
// others of a task only read them.
base::ContextPtr WithCheckoutWrites(const base::ContextPtr& ctx);
// Stops the task's agent servers that could write its checkouts, with all they left running:
// before the program's own git diffs or pushes them.
void StopCheckoutWriters(const base::ContextPtr& ctx);

// A run's hold on the task it claimed, shared by the run (every write of its task names the
// lease) and the worker's heartbeat (which renews it).
class RunLease {
 public:
  // cancel ends the run; it may be empty (nothing to end).
  RunLease(storage::Lease lease, base::CancelFunc cancel) : lease_(std::move(lease)), cancel_(std::move(cancel)) {}
  // Task, owner and attempt; the time it runs to is the store's to know.
  const storage::Lease& Lease() const { return lease_; }
  // The store refused the lease (it ran out, or the task was taken over): the run stops here and
  // writes or tells nothing more, the task is no longer this run's.
  void Lose() {
    lost_ = true;
    if (cancel_) cancel_();
  }
  bool Lost() const { return lost_; }
  // The run is writing a status that ends "running": from then on there is nothing to renew, and
  // a renewal the store refuses is no loss. Unset again when that write fails.
  void SetLeaving(bool on) { leaving_ = on; }
  bool Leaving() const { return leaving_; }

 private:
  const storage::Lease lease_;
  const base::CancelFunc cancel_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> leaving_{false};
};

struct Deps {
  std::shared_ptr<events::Store> Store;
  std::shared_ptr<opencode::OpenCodeRunner> Runner;
  std::string Worktree;  // working directory of every agent run
  std::string DevAgent;  // the agent of the development runs (the worker's Agent)
  std::shared_ptr<opencode::LiveRegistry> Live;
  std::shared_ptr<Notifier> Chat;  // the owners' chat; may be null
  std::shared_ptr<events::Publisher> Events;
  model::Budget Budget;

  Deps() = default;
  explicit Deps(const Options& o);

  // The context of an agent run for the task: carries the live registry binding when set.
  base::ContextPtr runCtx(const base::ContextPtr& ctx, int64_t taskID) const;
  void publish(events::Event ev) const;
  // Tells the task's owner; a run cut by a stop (ctx ended) tells nobody, and a failed delivery
  // is only logged.
  void notify(const base::ContextPtr& ctx, const storage::Task& task, const std::string& text) const;

  // One agent run behind a trace row: the row is appended (the prompt lent to it for the write
  // and back as it was on return), then the agent runs in dir, and the session it got is stored.
  // What the agent spends is kept on the row while it works. Under a run spend (WithRunSpend),
  // the agent is stopped as by a time-out once the task run reaches its budget.
  struct TracedRun {
    base::Error appendErr;  // the row could not be written; the agent did not run
    int64_t traceID = 0;
    base::Result<opencode::Result> res;  // the agent's outcome (set once the row exists)
    std::string overBudget;  // why the budget stopped the agent; empty when it did not
  };
  TracedRun runTraced(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent, std::string& prompt,
                      const std::string& dir) const;
  // Stores the trace's output and final status; a run cut by a stop leaves the trace as stored.
  void finalizeTrace(const base::ContextPtr& ctx, int64_t traceID, const model::TraceStatus& status,
                     const std::string& output) const;
};

}  // namespace corvantis::worker
