// The post-mortem: after a failed or timed-out run, an agent explains what went wrong.
#include "base/format.h"
#include "base/log.h"
#include "worker/text_util.h"
#include "worker/worker.h"

namespace corvantis::worker {

namespace {

constexpr size_t kOutputTail = 6000;
constexpr size_t kTranscriptTail = 20000;
constexpr size_t kLogTail = 2000;
constexpr const char* kAgent = "postmortem";

}  // namespace

std::string postMortemsText(const std::vector<storage::Trace>& traces,
                            const std::map<std::string, std::string>& transcripts) {
  std::string out;
  for (const auto& t : traces) {
    out += "\n=== Агент: " + t.Agent + " (статус " + t.Status + ") ===\n";
    if (!t.SessionID.empty()) out += "session_id: " + t.SessionID + "\n";
    if (!trimSpace(t.Prompt).empty()) out += "-- Промпт агента --\n" + t.Prompt + "\n";
    if (!trimSpace(t.Output).empty()) out += "-- Вывод агента --\n" + cutTail(t.Output, kOutputTail) + "\n";
    if (!t.SessionID.empty()) {
      out += "-- Транскрипт сессии (шаги агента) --\n";
      auto it = transcripts.find(t.SessionID);
      if (it == transcripts.end()) {
        out += "(транскрипт сессии недоступен)\n";
      } else if (trimSpace(it->second).empty()) {
        out += "(в сессии нет сообщений — агент не сделал ни одного шага)\n";
      } else {
        out += cutTail(it->second, kTranscriptTail) + "\n";
      }
    }
  }
  if (out.empty()) {
    return "(сессии dev/reviewer не найдены — вероятна инфраструктурная ошибка до запуска агентов)";
  }
  return out;
}

void Worker::postMortemAfter(const base::ContextPtr& ctx, const storage::Task& task, const base::Error&) {
  if (task.Status == model::StatusFailed || task.Status == model::StatusTimeout) postMortem(ctx, task);
}

void Worker::postMortem(const base::ContextPtr& ctx, const storage::Task& task) {
  if (!Store || !Runner) return;
  // At most one per task: an earlier post-mortem trace (even a failed one) ends it here.
  if (Store->GetLatestTrace(ctx, task.ID, kAgent)) return;

  auto all = Store->GetTraces(ctx, task.ID);
  if (!all) {
    base::Logf("worker: task %d: постмортем: трассы: %v", task.ID, all.error());
    return;
  }
  std::vector<storage::Trace> kept;
  for (auto& t : *all) {
    if (t.Agent == "dev" || t.Agent == "reviewer") kept.push_back(std::move(t));
  }
  std::map<std::string, std::string> transcripts;
  for (const auto& t : kept) {
    if (t.SessionID.empty()) continue;
    auto tr = Runner->SessionMessages(runCtx(ctx, task.ID), Worktree, t.SessionID);
    if (!tr) {
      base::Logf("worker: task %d: постмортем: транскрипт %s (%s): %v", task.ID, t.Agent, t.SessionID, tr.error());
      continue;
    }
    transcripts[t.SessionID] = std::move(*tr);
  }
  std::string sessions = postMortemsText(kept, transcripts);

  auto prompt = RenderPostMortemPrompt(task.Title, task.Goal, task.EffectiveRepos(), task.Why, task.AC, task.Status,
                                       sessions);
  if (!prompt) {
    base::Logf("worker: task %d: постмортем: рендер промпта: %v", task.ID, prompt.error());
    return;
  }
  publish(events::AgentActivity{task.ID, kAgent, "postmortem"});

  storage::Trace trace;
  trace.TaskID = task.ID;
  trace.Agent = kAgent;
  trace.Prompt = *prompt;
  auto id = Store->AppendTrace(ctx, trace);
  if (!id) {
    base::Logf("worker: task %d: постмортем: create trace: %v", task.ID, id.error());
    return;
  }

  auto res = Runner->Run(runCtx(ctx, task.ID), *prompt, Worktree, kAgent, "");
  if (!res) {
    base::Logf("worker: task %d: постмортем: запуск: %v", task.ID, res.error());
    finalizeTrace(ctx, *id, model::TraceFailed, res.error().Message());
    return;
  }
  if (!res->SessionID.empty()) (void)Store->UpdateTraceSessionID(ctx, *id, res->SessionID);

  std::string answer = trimSpace(res->Stdout);
  bool ok = res->RC == 0 && !answer.empty();
  if (answer.empty()) answer = "(постмортем-агент не вернул текст)";
  base::Logf("worker: task %d: постмортем: %s", task.ID, cutTail(answer, kLogTail));
  finalizeTrace(ctx, *id, ok ? model::TraceSuccess : model::TraceFailed, answer);
  if (ok) notify(ctx, task, base::Sprintf("Задача #%d: 🔍 анализ (после %s)\n%s", task.ID, task.Status, answer));
}

}  // namespace corvantis::worker
