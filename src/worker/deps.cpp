#include "worker/deps.h"

#include "base/format.h"
#include "base/log.h"

namespace corvantis::worker {

Deps::Deps(const Options& o)
    : Store(o.Store),
      Runner(o.Runner),
      Worktree(o.Worktree),
      DevAgent(withDefaults(o).Agent),
      Live(o.Live),
      Chat(o.Notify),
      Events(o.Events) {}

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

Deps::TracedRun Deps::runTraced(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent,
                                std::string& prompt, const std::string& dir) const {
  TracedRun out;
  storage::Trace trace;
  trace.TaskID = taskID;
  trace.Agent = agent;
  // The prompt can hold a whole diff: the row borrows it for the write instead of a copy.
  trace.Prompt.swap(prompt);
  auto id = Store->AppendTrace(ctx, trace);
  trace.Prompt.swap(prompt);
  if (!id) {
    out.appendErr = id.error();
    return out;
  }
  out.traceID = *id;
  out.res = Runner->Run(runCtx(ctx, taskID), prompt, dir, agent, "");
  if (out.res && !out.res->SessionID.empty()) (void)Store->UpdateTraceSessionID(ctx, out.traceID, out.res->SessionID);
  return out;
}

void Deps::finalizeTrace(const base::ContextPtr& ctx, int64_t traceID, const model::TraceStatus& status,
                         const std::string& output) const {
  if (ctx->Done()) return;  // cut by a stop: the trace stays as stored
  if (auto err = Store->UpdateTraceOutput(ctx, traceID, output)) {
    base::Log("worker: update trace output {}: {}", traceID, err);
  }
  if (auto err = Store->UpdateTraceStatus(ctx, traceID, status)) {
    base::Log("worker: update trace status {}: {}", traceID, err);
  }
}

}  // namespace corvantis::worker
