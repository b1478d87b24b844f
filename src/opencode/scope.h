#pragma once
// Which agent server a run belongs on. Runs of a task go to servers of that task alone: its dev
// on one that may write the task's checkouts, its reviewer and post-mortem on one that only reads
// them. Every other run (the analyst, the free chat) goes to the dialogue's server, which sees no
// checkout. The worker binds the scope to a run's context; the runner reads it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace corvantis::opencode {

enum class CheckoutAccess { Read, Write };

// The servers of one task's runs; they stop when the scope is stopped or goes.
class TaskScope {
 public:
  // How to stop the task's servers of one access, or all of them (no access given).
  using Stopper = std::function<void(int64_t taskID, std::optional<CheckoutAccess>)>;

  TaskScope(int64_t taskID, std::vector<std::string> checkouts)
      : taskID_(taskID), checkouts_(std::move(checkouts)) {}
  ~TaskScope() { StopAll(); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  int64_t TaskID() const { return taskID_; }
  const std::vector<std::string>& Checkouts() const { return checkouts_; }

  // Set by whoever starts servers for the scope (the runner), on its first run.
  void SetStopper(Stopper stop);
  // Stops the servers whose agents may write the checkouts, with every process they left: before
  // the program's own git reads or pushes them. A later dev run starts a new one.
  void StopWriters();
  void StopAll();

 private:
  void stop(std::optional<CheckoutAccess> which);

  const int64_t taskID_;
  const std::vector<std::string> checkouts_;
  std::mutex mu_;
  Stopper stop_;
};

struct ScopeBinding {
  std::shared_ptr<TaskScope> Scope;
  CheckoutAccess Access = CheckoutAccess::Read;
};

// Runs under the returned context belong to scope, with the given access to its checkouts.
base::ContextPtr WithTaskScope(const base::ContextPtr& parent, std::shared_ptr<TaskScope> scope,
                               CheckoutAccess access);
// The binding of ctx or an ancestor; empty for the dialogue's runs.
std::optional<ScopeBinding> TaskScopeFrom(const base::ContextPtr& ctx);

}  // namespace corvantis::opencode
