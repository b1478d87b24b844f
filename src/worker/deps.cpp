/*
 * Gives the worker's steps their shared services, and wraps each agent run in a stored trace and a
 * spending limit. WithRunSpend puts a RunSpend on the context, and runTraced finds it there, tests
 * each usage report against it and adds the run's final figures. Without it on the context, runs
 * are traced but not limited. finalizeTrace later stores the output and status in the row that
 * runTraced opened. RunSpend locks its state, so runs may share one.
 */
#include "worker/deps.h"

#include <any>

#include "base/format.h"
#include "opencode/scope.h"
#include "base/log.h"

namespace corvantis::worker {

namespace {

// The address of spendKey is the key, so no other context value can collide with it.
struct spendKeyType {};
const spendKeyType spendKey{};

std::shared_ptr<RunSpend> spendOf(const base::ContextPtr& ctx) {
  const std::any* v = ctx->Value(&spendKey);
  // The cast needs the exact type that WithRunSpend stores, a std::shared_ptr<RunSpend>; with
  // another type it gives null, and the run would go unlimited.
  const auto* s = v ? std::any_cast<std::shared_ptr<RunSpend>>(v) : nullptr;
  return s ? *s : nullptr;
}

}  // namespace

// current is the running total of the present run, not an increment: with 900 spent by earlier
// runs, reports of 50 and then 80 are tested as 950 and 980. Once the budget is exceeded, the
// first reason is kept and every later call returns false.
bool RunSpend::Within(const model::Usage& current) {
  std::lock_guard lk(mu_);
  if (!exceeded_.empty()) return false;
  exceeded_ = budget_.Exceeded(done_ + current);
  return exceeded_.empty();
}

// To be called once per run with its last total; adding each report would count the same usage
// repeatedly.
void RunSpend::Add(const model::Usage& u) {
  std::lock_guard lk(mu_);
  done_ += u;
}

std::string RunSpend::Exceeded() const {
  std::lock_guard lk(mu_);
  return exceeded_;
}

base::ContextPtr WithRunSpend(const base::ContextPtr& parent, std::shared_ptr<RunSpend> spend) {
  return base::WithValue(parent, &spendKey, std::move(spend));
}

// A context without a task scope comes back unchanged.
base::ContextPtr WithCheckoutWrites(const base::ContextPtr& ctx) {
  auto bound = opencode::TaskScopeFrom(ctx);
  return bound ? opencode::WithTaskScope(ctx, bound->Scope, opencode::CheckoutAccess::Write) : ctx;
}

void StopCheckoutWriters(const base::ContextPtr& ctx) {
  if (auto bound = opencode::TaskScopeFrom(ctx)) bound->Scope->StopWriters();
}

// Only the agent's name goes through withDefaults; the other members are taken from o as given.
Deps::Deps(const Options& o)
    : Store(o.Store),
      Runner(o.Runner),
      Worktree(o.Worktree),
      DevAgent(withDefaults(o).Agent),
      Live(o.Live),
      Chat(o.Notify),
      Events(o.Events),
      Budget(o.Budget) {}

base::ContextPtr Deps::runCtx(const base::ContextPtr& ctx, int64_t taskID) const {
  if (!Live) return ctx;
  return opencode::WithLive(ctx, Live, taskID);
}

void Deps::publish(events::Event ev) const {
  if (Events) Events->Publish(std::move(ev));
}

void Deps::notify(const base::ContextPtr& ctx, const storage::Task& task, const std::string& text) const {
  // A run cut by a stop tells nobody: its task stays as stored.
  if (!Chat || ctx->Done()) return;
  if (auto err = Chat->Notify(ctx, task.ID, task.ChatID, text)) {
    base::Log("worker: task {}: уведомление: {}", task.ID, err);
  }
}

// The row is stored before the run starts, and if that fails the runner is never called. A failure
// of the run itself is left in res for the caller.
Deps::TracedRun Deps::runTraced(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent,
                                std::string& prompt, const std::string& dir) const {
  TracedRun out;
  storage::Trace trace;
  trace.TaskID = taskID;
  trace.Agent = agent;
  // The prompt can hold a whole diff: the row borrows it for the write instead of a copy.
  trace.Prompt.swap(prompt);
  auto id = Store->AppendTrace(ctx, trace);
  // Swapped back before the result is looked at, so the caller's prompt is whole on both paths and
  // the run below can use it.
  trace.Prompt.swap(prompt);
  if (!id) {
    out.appendErr = id.error();
    return out;
  }
  out.traceID = *id;
  const std::shared_ptr<RunSpend> spend = spendOf(ctx);
  model::Usage seen;
  // Every change the polls see is stored as the run's whole figures, so a message the agent
  // server shows again (or a restart that reads the row) never counts twice.
  auto watch = [&](const model::Usage& total) {
    // Kept before the write, so a failed update does not lose usage from the budget. The lambda
    // refers to locals of this call and must not be invoked after it returns.
    seen = total;
    if (auto err = Store->UpdateTraceUsage(ctx, out.traceID, total)) {
      base::Log("worker: task {}: расход трассы {}: {}", taskID, out.traceID, err);
    }
    return !spend || spend->Within(total);
  };
  out.res = Runner->Run(opencode::WithUsageWatch(runCtx(ctx, taskID), watch), prompt, dir, agent, "");
  if (out.res && !out.res->SessionID.empty()) {
    if (auto err = Store->UpdateTraceSessionID(ctx, out.traceID, out.res->SessionID)) {
      base::Log("worker: task {}: сессия трассы {}: {}", taskID, out.traceID, err);
    }
  }
  if (spend) {
    spend->Add(seen);
    // Only an abandoned run is blamed on the budget. One that ended by itself keeps its result
    // even if it passed the limit, and the text stays empty when the limit was not the cause.
    if (out.res && out.res->RC == opencode::RunEnd::Abandoned) out.overBudget = spend->Exceeded();
  }
  return out;
}

void Deps::finalizeTrace(const base::ContextPtr& ctx, int64_t traceID, const model::TraceStatus& status,
                         const std::string& output) const {
  if (ctx->Done()) return;  // cut by a stop: the trace stays as stored
  // The output goes first, so a reader who sees the new status normally finds the output in place.
  // A failed write is logged and does not stop the other.
  if (auto err = Store->UpdateTraceOutput(ctx, traceID, output)) {
    base::Log("worker: update trace output {}: {}", traceID, err);
  }
  if (auto err = Store->UpdateTraceStatus(ctx, traceID, status)) {
    base::Log("worker: update trace status {}: {}", traceID, err);
  }
}

}  // namespace corvantis::worker
