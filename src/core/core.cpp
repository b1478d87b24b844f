// Dialogue turns: recording the user's text, asking the decider and applying its decision.
#include "core/core.h"

#include <string>

#include "base/format.h"
#include "base/text.h"

namespace corvantis::core {
namespace {

// A task may name its repositories in the list or in the single field; either one is enough for it
// to become ready.
bool namesRepository(const storage::Task& task) { return !task.Repos.empty() || !task.Repo.empty(); }

}  // namespace

base::Result<Result> Core::ProcessTurn(const base::ContextPtr& ctx, int64_t taskID,
                                       std::string_view text) const {
  std::string_view trimmed = base::TrimSpace(text);
  // Commands are taken out before the task is loaded, so they work in whatever status it has and
  // do not enter the history as user text.
  if (!trimmed.empty() && trimmed.front() == '/') return handleCommand(ctx, taskID, trimmed);

  auto task = Store->GetTask(ctx, taskID);
  if (!task) return base::Fail(task.error());

  // In the ready status a message is either consent, which approves the task, or an edit, which
  // sends it back to collecting.
  if (task->Status == model::StatusReady) {
    if (isConsent(trimmed)) return handleConsent(ctx, std::move(*task));
    return handleEdit(ctx, std::move(*task), trimmed);
  }
  // An approved task is already handed over: the message is answered but neither recorded nor
  // decided on.
  if (task->Status == model::StatusApproved) {
    return Result{"Задача уже одобрена и передана на выполнение. Следите за статусом: /status " +
                      std::to_string(task->ID),
                  task->ID, model::StatusApproved};
  }
  return handleTurn(ctx, std::move(*task), trimmed);
}

base::Result<Result> Core::handleTurn(const base::ContextPtr& ctx, storage::Task task,
                                      std::string_view text) const {
  // A plain message brings a task in another status back to collecting. This happens before the
  // text is recorded, so a refused change leaves the history as it was.
  if (task.Status != model::StatusCollecting) {
    if (auto err = setStatus(ctx, task, model::StatusCollecting)) return base::Fail(err);
  }
  // Empty text is not recorded, yet the decider still runs on the history there is.
  if (!text.empty()) {
    if (auto err = Store->AppendHistory(ctx, task.ID, "user", std::string(text))) return base::Fail(err);
  }
  return runDecide(ctx, std::move(task), false);
}

base::Result<Result> Core::handleEdit(const base::ContextPtr& ctx, storage::Task task,
                                      std::string_view text) const {
  // The old status is kept because the event published below needs both, and the next line
  // overwrites it.
  model::Status old = task.Status;
  task.Status = model::StatusCollecting;
  // The edit is recorded before the status is stored: if recording fails the task stays "ready".
  if (auto err = Store->AppendHistory(ctx, task.ID, "user", std::string(text))) return base::Fail(err);
  if (auto err = Store->UpdateTaskStatus(ctx, task)) return base::Fail(err);
  publish(events::TaskStatusChanged{task.ID, old, model::StatusCollecting});
  return runDecide(ctx, std::move(task), false);
}

base::Result<Result> Core::handleConsent(const base::ContextPtr& ctx, storage::Task task) const {
  if (auto err = setStatus(ctx, task, model::StatusApproved)) return base::Fail(err);
  return Result{"✅ Задача #" + std::to_string(task.ID) + " одобрена. Запускаю выполнение.", task.ID,
                model::StatusApproved};
}

// Where the paths of a dialogue meet: the stored history and the task go to the decider, and its
// phase chooses the next status and the reply. force lifts the turn limit and is passed on to the
// decider.
base::Result<Result> Core::runDecide(const base::ContextPtr& ctx, storage::Task task, bool force) const {
  auto history = Store->GetHistory(ctx, task.ID);
  if (!history) return base::Fail(history.error());

  if (!force && MaxTurns > 0) {
    int userTurns = 0;
    for (const auto& h : *history) {
      if (h.Role == "user") ++userTurns;
    }
    // The newest message is already in the history when it is counted. With MaxTurns at 3 the
    // third user message still passes and the fourth is refused. A limit of 0 or less switches the
    // check off, and /start resets the count by clearing the history.
    if (userTurns > MaxTurns) {
      return Result{"Превышен лимит ходов сбора (" + std::to_string(MaxTurns) +
                        "). Используйте /skip чтобы сформулировать черновик, или /start для новой задачи.",
                    task.ID, task.Status};
    }
  }

  std::vector<Message> messages;
  messages.reserve(history->size());
  for (const auto& h : *history) messages.push_back(Message{h.Role, h.Content});

  auto decision = Decide->Decide(ctx, messages, task, force);
  if (!decision) return base::Fail(base::Err("{}: {}", ErrDecideFailed, decision.error()));

  if (decision->Phase == "abort") {
    if (auto err = setStatus(ctx, task, model::StatusAborted)) return base::Fail(err);
    std::string reply = decision->ChatReply.empty() ? std::string("Недостаточно данных. Начните заново (/start).")
                                                    : decision->ChatReply;
    // setStatus updates task through its reference, so the status returned here is the new one.
    // The draft of an aborted decision is not applied.
    return Result{std::move(reply), task.ID, task.Status};
  }

  if (decision->Phase == "ready" || decision->Phase == "propose") {
    // The draft goes in before the repository check because it may be what supplies the
    // repository.
    applyDraft(task, decision->Draft);
    if (namesRepository(task)) {
      if (auto err = setStatus(ctx, task, model::StatusReady)) return base::Fail(err);
      return Result{formatSummary(task), task.ID, task.Status};
    }
    // A proposal without a repository cannot run; keep collecting and ask for one.
    if (auto err = setStatus(ctx, task, model::StatusCollecting)) return base::Fail(err);
    std::string reply = decision->ChatReply.empty() ? std::string("Укажи, в каком репозитории(ях) вести работу.")
                                                    : decision->ChatReply;
    return Result{std::move(reply), task.ID, task.Status};
  }

  // Any other phase counts as a further question: the draft so far is kept and the task stays in
  // collecting.
  applyDraft(task, decision->Draft);
  if (auto err = setStatus(ctx, task, model::StatusCollecting)) return base::Fail(err);
  return Result{buildAskReply(MaxQuestionsPerTurn, *decision), task.ID, task.Status};
}

// Stores first and publishes after, so listeners do not hear of a change the store refused. On an
// error task already holds the new status, so the caller must not go on with it. The event is sent
// even when old and new are equal, as with a question asked while collecting.
base::Error Core::setStatus(const base::ContextPtr& ctx, storage::Task& task,
                            const model::Status& status) const {
  model::Status old = task.Status;
  task.Status = status;
  if (auto err = Store->UpdateTaskStatus(ctx, task)) return err;
  publish(events::TaskStatusChanged{task.ID, old, status});
  return {};
}

void Core::publish(const events::Event& ev) const {
  // Events is optional; without it status changes are stored but announced to nobody.
  if (Events) Events->Publish(ev);
}

}  // namespace corvantis::core
