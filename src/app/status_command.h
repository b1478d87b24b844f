#pragma once
// "/status" without a task number: the binary and its update, spending, how the agents are
// confined, the user's tasks in flight and the workers seen.
#include <memory>
#include <string>

#include "app/replies.h"
#include "base/context.h"
#include "chat/records.h"
#include "opencode/pool.h"
#include "storage/storage.h"
#include "update/updater.h"

namespace corvantis::app {

struct StatusParts {
  std::shared_ptr<update::Updater> Updater;  // none: no update check
  bool UpdateEnabled = false;
  std::shared_ptr<storage::Storage> Store;  // tasks, workers and spending are read from it
  std::shared_ptr<opencode::Pool> Pool;     // its running servers' confinement; none: not listed
  // How the agent servers are confined, in words; empty: not reported.
  std::string AgentConfinement;
  // Why the confinement is weaker than it should be; empty when it is not.
  std::string ConfinementNotice;
};

class StatusCommand {
 public:
  StatusCommand(StatusParts parts, std::shared_ptr<Replies> replies)
      : parts_(std::move(parts)), replies_(std::move(replies)) {}
  void Run(const base::ContextPtr& ctx, const chat::UserID& user) const;

 private:
  void versionReply(const base::ContextPtr& ctx, const chat::UserID& user) const;
  // "Расход за сегодня: …" and "За 7 дней: …" over all tasks, each after a line break; empty
  // when the store cannot tell.
  std::string spendingLines(const base::ContextPtr& ctx) const;
  // "Задачи в работе:" and a line per task of the user not yet handed back (in dialogue,
  // waiting for the worker or running), oldest first; empty when there is none or the store
  // cannot tell.
  std::string tasksInFlight(const base::ContextPtr& ctx, const chat::UserID& user) const;
  // The workers the store has seen; empty when there are none.
  std::string workersSeen(const base::ContextPtr& ctx) const;

  const StatusParts parts_;
  const std::shared_ptr<Replies> replies_;
};

}  // namespace corvantis::app
