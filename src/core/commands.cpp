// Slash commands of the dialogue. A wrong input of the user is answered with a reply; errors
// come back only when the store fails or refuses a status change.
#include <string>

#include "base/text.h"
#include "model/usage.h"
#include "core/core.h"
#include "model/checks.h"
#include "model/criteria.h"

namespace corvantis::core {
namespace {

// The agent name whose traces handleRetry deletes when a task starts over.
constexpr std::string_view kPostmortemAgent = "postmortem";

// The defaults, task 0 and an empty status, serve replies that concern no known task, such as a
// missing number or an unknown one.
Result reply(std::string text, int64_t taskID = 0, model::Status status = {}) {
  return Result{std::move(text), taskID, std::move(status)};
}

Result askForNumber(std::string_view command) {
  return reply("Укажите номер задачи: `/" + std::string(command) + " 5`.");
}

Result notFound(int64_t id) { return reply("Задача #" + std::to_string(id) + " не найдена."); }

// These statuses make /retry refuse. A successful task gets this far only when no PullRequests is
// set, since handleRetry deals with that case first.
bool isFinished(const model::Status& s) {
  return s == model::StatusSuccess || s == model::StatusCancelled || s == model::StatusAborted ||
         s == model::StatusClosed;
}

}  // namespace

// Lowercases the word but keeps the argument's case. For " /Retry  5 " the trimmed text is "/Retry
// 5", the space is found at index 6, and the result is "/retry" with "5".
Command ParseCommand(std::string_view text) {
  text = base::TrimSpace(text);
  size_t sp = text.empty() ? std::string_view::npos : text.find(' ', 1);
  if (sp == std::string_view::npos) return Command{base::ToLower(text), {}};
  return Command{base::ToLower(text.substr(0, sp)), std::string(base::TrimSpace(text.substr(sp + 1)))};
}

// /start, /cancel and /skip act on the dialogue's own task and ignore the argument; /retry,
// /status and /continue take their task from the number typed. arg is a view into cmd, so cmd has
// to live until the handler returns.
base::Result<Result> Core::handleCommand(const base::ContextPtr& ctx, int64_t taskID,
                                         std::string_view text) const {
  const Command cmd = ParseCommand(text);
  const std::string& word = cmd.Word;
  const std::string_view arg = cmd.Arg;

  if (word == "/start") return handleStart(ctx, taskID);
  if (word == "/cancel") return handleCancel(ctx, taskID);
  if (word == "/skip") return handleSkip(ctx, taskID);
  if (word == "/retry") return handleRetry(ctx, arg);
  if (word == "/status") return handleStatus(ctx, arg);
  if (word == "/continue") return handleContinue(ctx, arg);
  // An unknown command changes nothing: its text is not added to the history and the decider does
  // not run.
  return reply("Неизвестная команда. Доступно: /start /cancel /skip /retry N /status N", taskID);
}

base::Result<Result> Core::handleStart(const base::ContextPtr& ctx, int64_t taskID) const {
  auto task = Store->GetTask(ctx, taskID);
  if (!task) return base::Fail(task.error());
  // The status goes first, so a refused change leaves the old conversation in place. If clearing
  // then fails, the new status is already stored and published.
  if (auto err = setStatus(ctx, *task, model::StatusCollecting)) return base::Fail(err);
  // The draft fields stay; only the conversation starts anew.
  if (auto err = Store->ClearHistory(ctx, task->ID)) return base::Fail(err);
  std::string greeting =
      "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, "
      "/skip — хватит вопросов, /retry N — перезапустить задачу, /status N — статус)";
  // Notice is optional, and an empty text from it adds no line to the greeting.
  if (std::string notice = Notice ? Notice() : std::string(); !notice.empty()) greeting += "\n⚠️ " + notice;
  return reply(greeting, task->ID, model::StatusCollecting);
}

base::Result<Result> Core::handleCancel(const base::ContextPtr& ctx, int64_t taskID) const {
  auto task = Store->GetTask(ctx, taskID);
  if (!task) return base::Fail(task.error());
  // No status is checked here: whether the task may still be cancelled shows in the error
  // setStatus returns.
  if (auto err = setStatus(ctx, *task, model::StatusCancelled)) return base::Fail(err);
  return reply("🚫 Отменил.", task->ID, model::StatusCancelled);
}

base::Result<Result> Core::handleSkip(const base::ContextPtr& ctx, int64_t taskID) const {
  auto task = Store->GetTask(ctx, taskID);
  if (!task) return base::Fail(task.error());
  // A ready task already has a draft that names a repository, so the decider is not asked again.
  if (task->Status == model::StatusReady) {
    return reply("Напишите «создавай» — или правьте текст.", task->ID, model::StatusReady);
  }
  // The true forces a decision: runDecide skips the turn limit, so /skip still works once ordinary
  // messages are refused for exceeding it.
  return runDecide(ctx, std::move(*task), true);
}

base::Result<Result> Core::handleRetry(const base::ContextPtr& ctx, std::string_view arg) const {
  auto id = parseTaskID(arg);
  if (!id) return askForNumber("retry");
  auto task = Store->GetTask(ctx, *id);
  if (!task) return notFound(*id);
  // Its work is pushed and stays; only the pull requests are tried again (or brought up to date).
  if (task->Status == model::StatusSuccess && PullRequests) {
    // The status stays at success and the history is kept; the user gets the text Refresh returns.
    return reply(PullRequests->Refresh(ctx, *task), *id, task->Status);
  }
  if (isFinished(task->Status)) {
    return reply("Задачу #" + std::to_string(*id) + " нельзя перезапустить — она завершена (" +
                     std::string(task->Status) + "). Создайте новую через /start.",
                 *id, task->Status);
  }
  // As in handleStart, the status change comes before the deletions, so a refusal costs neither
  // the history nor the traces.
  if (auto err = setStatus(ctx, *task, model::StatusCollecting)) return base::Fail(err);
  if (auto err = Store->ClearHistory(ctx, *id)) return base::Fail(err);
  if (auto err = Store->DeleteTracesByAgent(ctx, *id, std::string(kPostmortemAgent))) return base::Fail(err);
  return reply("Задача перезапущена. Опишите, что меняем:", *id, model::StatusCollecting);
}

// Only the task itself is required. The sections after the first line are added when their data
// can be read and is worth showing, so a failed read shortens the answer instead of failing the
// command.
base::Result<Result> Core::handleStatus(const base::ContextPtr& ctx, std::string_view arg) const {
  auto id = parseTaskID(arg);
  if (!id) return askForNumber("status");
  auto task = Store->GetTask(ctx, *id);
  if (!task) return notFound(*id);
  std::string text = "Задача #" + std::to_string(*id) + ": " + std::string(task->Status);
  // Live is optional and is asked only about a running task; an inactive probe or an empty text
  // adds nothing.
  if (task->Status == model::StatusRunning && Live) {
    auto [live, active] = Live->Probe(*id);
    if (active && !live.empty()) text += "\n" + live;
  }
  // What its agent runs spent, the dialogue's included; nothing spent (or unreadable) says nothing.
  if (auto spent = Store->GetTaskUsage(ctx, *id); spent && !spent->Empty()) {
    text += "\nРасход: " + model::FormatUsage(*spent);
  }
  // A task taken up again after a stop or a crash says how often; unreadable counts say nothing.
  if (auto cuts = Store->GetRunCuts(ctx, *id); cuts && cuts->Resumes > 0) {
    text += "\nПерезапусков после остановки: " + std::to_string(cuts->Resumes);
  }
  if (auto prs = Store->GetPullRequests(ctx, *id)) {
    for (const auto& pr : *prs) {
      // A record with a URL shows the URL even if it also carries an error, and one with neither
      // is left out.
      if (!pr.URL.empty()) {
        text += "\npull request: " + pr.URL;
      } else if (!pr.Error.empty()) {
        // The repository is named only when the task has several records; with a single one the
        // bare error is clear enough.
        text += "\npull request не создан: " + (prs->size() > 1 ? pr.Repo + ": " : std::string()) + pr.Error;
      }
    }
  }
  // How the repository's checks went the last time they ran; none (or unreadable) says nothing.
  if (auto checks = Store->GetLatestTrace(ctx, *id, std::string(model::kChecksAgent))) {
    const std::string summary = model::ChecksSummary(checks->Output);
    // A trace with an empty summary is shown as checks still in progress, on the same line; a real
    // summary starts on a line of its own.
    text += "\nПроверки (последний прогон):" + (summary.empty() ? std::string(" идут…") : "\n" + summary);
  }
  // What the last review said of each acceptance criterion; an unreadable record says nothing.
  if (auto criteria = Store->LastReviewCriteria(ctx, *id); criteria && !criteria->empty()) {
    text += "\nКритерии приёмки (последнее ревью):\n" + model::CriteriaLines(*criteria);
  }
  return reply(std::move(text), *id, task->Status);
}

base::Result<Result> Core::handleContinue(const base::ContextPtr& ctx, std::string_view arg) const {
  auto id = parseTaskID(arg);
  if (!id) return askForNumber("continue");
  auto task = Store->GetTask(ctx, *id);
  if (!task) return notFound(*id);
  return reply("Задача #" + std::to_string(*id) + " в статусе " + std::string(task->Status) +
                   ". Резюм сессии — пока не реализован.",
               *id, task->Status);
}

}  // namespace corvantis::core
