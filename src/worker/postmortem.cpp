/*
 * Explains to a task's owner why the task failed or timed out, by having an agent analyse what the
 * earlier runs left behind. The stored traces are filtered, joined with their session transcripts
 * and rendered into one prompt; the agent's answer then goes into a trace of its own and, if
 * usable, to the owner. That trace also marks the task as analysed, so a later call stops early.
 * Errors are logged here and not returned to the caller.
 */
#include "worker/postmortem.h"

#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "model/checks.h"
#include "worker/prompt.h"
#include "worker/text_util.h"

namespace corvantis::worker {

namespace {

// Both limits hold per trace, not for the whole text: three traces with sessions may bring about 3
// * (6000 + 20000) = 78000, plus their prompts, which are not cut.
constexpr size_t kOutputTail = 6000;
constexpr size_t kTranscriptTail = 20000;
// The same name looks up an earlier analysis and labels the new one; if the two differed, a task
// could be analysed repeatedly.
constexpr const char* kAgent = "postmortem";

}  // namespace

std::string postMortemsText(const std::vector<storage::Trace>& traces,
                            const std::map<std::string, std::string>& transcripts) {
  std::string out;
  for (const auto& t : traces) {
    out += "\n=== Агент: " + t.Agent + " (статус " + t.Status + ") ===\n";
    if (!t.SessionID.empty()) out += "session_id: " + t.SessionID + "\n";
    if (!base::TrimSpace(t.Prompt).empty()) out += "-- Промпт агента --\n" + t.Prompt + "\n";
    if (!base::TrimSpace(t.Output).empty()) out += "-- Вывод агента --\n" + cutTail(t.Output, kOutputTail) + "\n";
    if (!t.SessionID.empty()) {
      out += "-- Транскрипт сессии (шаги агента) --\n";
      auto it = transcripts.find(t.SessionID);
      // No entry means the transcript was not read, a blank one that the session holds no
      // messages; the agent is told which, as they point to different causes.
      if (it == transcripts.end()) {
        out += "(транскрипт сессии недоступен)\n";
      } else if (base::TrimSpace(it->second).empty()) {
        out += "(в сессии нет сообщений — агент не сделал ни одного шага)\n";
      } else {
        out += cutTail(it->second, kTranscriptTail) + "\n";
      }
    }
  }
  // Each trace writes at least its header, so this is reached only when there are no traces.
  if (out.empty()) {
    return "(сессии dev/reviewer не найдены — вероятна инфраструктурная ошибка до запуска агентов)";
  }
  return out;
}

void PostMortem::postMortemAfter(const base::ContextPtr& ctx, const storage::Task& task) const {
  if (task.Status == model::StatusFailed || task.Status == model::StatusTimeout) postMortem(ctx, task);
}

void PostMortem::postMortem(const base::ContextPtr& ctx, const storage::Task& task) const {
  if (!deps_.Store || !deps_.Runner) return;
  // At most one per task: an earlier post-mortem trace (even a failed one) ends it here.
  if (deps_.Store->GetLatestTrace(ctx, task.ID, kAgent)) return;

  auto all = deps_.Store->GetTraces(ctx, task.ID);
  if (!all) {
    base::Log("worker: task {}: постмортем: трассы: {}", task.ID, all.error());
    return;
  }
  std::vector<storage::Trace> kept;
  std::optional<storage::Trace> lastFailedChecks;
  // Each failed check trace overwrites the one before: if the checks failed twice, only the later
  // in GetTraces order is kept. Traces are moved out, so all must not be read afterwards.
  for (auto& t : *all) {
    if (t.Agent == deps_.DevAgent || t.Agent == "reviewer") kept.push_back(std::move(t));
    else if (t.Agent == model::kChecksAgent && t.Status == model::TraceFailed) lastFailedChecks = std::move(t);
  }
  // The repository's checks that failed last: what the dev could not make pass, at the end.
  if (lastFailedChecks) kept.push_back(std::move(*lastFailedChecks));
  std::map<std::string, std::string> transcripts;
  for (const auto& t : kept) {
    if (t.SessionID.empty()) continue;
    // A session is read on the server it ran on: the dev's sessions on one of the dev's scope.
    const base::ContextPtr rctx = t.Agent == deps_.DevAgent ? WithCheckoutWrites(ctx) : ctx;
    auto tr = deps_.Runner->SessionMessages(deps_.runCtx(rctx, task.ID), deps_.Worktree, t.SessionID);
    if (!tr) {
      base::Log("worker: task {}: постмортем: транскрипт {} ({}): {}", task.ID, t.Agent, t.SessionID, tr.error());
      // One unreadable session does not stop the analysis; its absence from the map becomes a note
      // in the prompt.
      continue;
    }
    transcripts[t.SessionID] = std::move(*tr);
  }
  std::string sessions = postMortemsText(kept, transcripts);

  std::string prompt = RenderPostMortemPrompt(task.Title, task.Goal, task.EffectiveRepos(), task.Why, task.AC,
                                              task.Status, sessions);
  deps_.publish(events::AgentActivity{task.ID, kAgent, "postmortem"});

  auto run = deps_.runTraced(ctx, task.ID, kAgent, prompt, deps_.Worktree);
  if (run.appendErr) {
    base::Log("worker: task {}: постмортем: create trace: {}", task.ID, run.appendErr);
    return;
  }
  const auto& res = run.res;
  if (!res) {
    base::Log("worker: task {}: постмортем: запуск: {}", task.ID, res.error());
    // The trace is closed on this path too, with the launch error as its text.
    deps_.finalizeTrace(ctx, run.traceID, model::TraceFailed, res.error().Message());
    return;
  }

  std::string answer(base::TrimSpace(res->Stdout));
  // Judged before the placeholder below fills an empty answer, which would otherwise count as
  // success.
  bool ok = res->RC == opencode::RunEnd::Answered && !answer.empty();
  if (answer.empty()) answer = "(постмортем-агент не вернул текст)";
  base::Log("worker: task {}: постмортем: {}", task.ID, cutTail(answer, kLogTail));
  deps_.finalizeTrace(ctx, run.traceID, ok ? model::TraceSuccess : model::TraceFailed, answer);
  // The owner hears only of a usable answer; a failed analysis stays in the log and the trace.
  if (ok) deps_.notify(ctx, task, base::Format("Задача #{}: 🔍 анализ (после {})\n{}", task.ID, task.Status, answer));
}

}  // namespace corvantis::worker
