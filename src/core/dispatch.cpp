// The message path: service commands, the dialogue of the user's active task, a new task on
// "/start", the commands that name their task, and the no-task handler.
//
// Its log lines carry the application's prefix: they tell what the application did with a
// message, whichever module holds the code.
#include "core/dispatch.h"

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/errors.h"

namespace corvantis::core {

namespace {

constexpr const char* kStillRunning =
    "⏳ Задача ещё выполняется воркером. Дождитесь результата, или /cancel чтобы остановить.";

// The reply to a turn that failed: the fixed text, and on the next line why, so the user can act
// on it without reading the log (which keeps the whole error).
std::string failedTurnText(const char* text, const base::Error& err) {
  constexpr size_t kCauseLimit = 300;
  std::string_view cause = base::CutUTF8(err.Message(), kCauseLimit);
  return base::Format("{}\n{}{}", text, cause, cause.size() < err.Message().size() ? "…" : "");
}

}  // namespace

Dispatcher::Dispatcher(Send send) : send_(std::move(send)) {}

void Dispatcher::OnCommand(std::string word, Args args, Handler h) {
  services_.insert_or_assign(std::move(word), Service{args, std::move(h)});
}

void Dispatcher::OnNoTask(Handler h) { noTask_ = std::move(h); }

void Dispatcher::Handle(const base::ContextPtr& ctx, const Core* dialogue, const std::string& user,
                        std::string_view raw) const {
  const std::string text(base::TrimSpace(raw));
  if (text.empty()) return;
  base::Log("app: incoming from {}: {}", user, base::Quote(text));

  const Command cmd = ParseCommand(text);
  if (auto it = services_.find(cmd.Word);
      it != services_.end() && (it->second.args == Args::Any || cmd.Arg.empty())) {
    it->second.handle(ctx, user, text);
    return;
  }
  if (!dialogue) {
    noTask(ctx, user, text);
    return;
  }

  // The task in dialogue when there is one, else the one that waits for or ran in the worker.
  auto active = dialogue->Store->GetDialogueTaskByChatID(ctx, user);
  if (active) {
    withTask(ctx, *dialogue, user, text, cmd, *active);
    return;
  }
  if (!base::Is(active.error(), storage::ErrTaskNotFound)) {
    base::Log("app: get active task: {}", active.error());
    send_(ctx, user, "Ошибка базы данных");
    return;
  }
  withoutTask(ctx, *dialogue, user, text);
}

void Dispatcher::withTask(const base::ContextPtr& ctx, const Core& dialogue, const std::string& user,
                          const std::string& text, const Command& cmd, const storage::Task& task) const {
  // A task handed to the worker no longer holds the chat: the next one can be talked over while
  // it waits or runs. (With a task in dialogue, "/start" restarts that dialogue instead.)
  if (cmd.Word == "/start" && (task.Status == model::StatusApproved || task.Status == model::StatusRunning)) {
    startTask(ctx, dialogue, user);
    return;
  }
  // While the worker runs the task only cancelling it and asking about a task get through.
  if (task.Status == model::StatusRunning && !(cmd.Word == "/cancel" || (cmd.Word == "/status" && !cmd.Arg.empty()))) {
    send_(ctx, user, kStillRunning);
    return;
  }
  auto res = dialogue.ProcessTurn(ctx, task.ID, text);
  if (!res) {
    base::Log("app: process #{}: {}", task.ID, res.error());
    send_(ctx, user, failedTurnText("Ошибка обработки", res.error()));
    return;
  }
  send_(ctx, user, res->Reply);
}

void Dispatcher::withoutTask(const base::ContextPtr& ctx, const Core& dialogue, const std::string& user,
                             const std::string& text) const {
  // Exactly "/start": a new task, then its dialogue's "/start".
  if (text == "/start") {
    startTask(ctx, dialogue, user);
    return;
  }
  // These name their task in the argument (compared as typed, case included).
  if (text.starts_with("/status") || text.starts_with("/retry") || text.starts_with("/continue")) {
    auto res = dialogue.ProcessTurn(ctx, 0, text);
    if (!res) {
      base::Log("app: process cross-task {}: {}", base::Quote(text), res.error());
      send_(ctx, user, failedTurnText("Ошибка обработки", res.error()));
      return;
    }
    send_(ctx, user, res->Reply);
    return;
  }
  noTask(ctx, user, text);
}

void Dispatcher::startTask(const base::ContextPtr& ctx, const Core& dialogue, const std::string& user) const {
  storage::Task t;
  t.ChatID = user;
  auto id = dialogue.Store->CreateTask(ctx, t);
  if (!id) {
    base::Log("app: create task: {}", id.error());
    send_(ctx, user, "Ошибка создания задачи");
    return;
  }
  auto fresh = dialogue.Store->GetTask(ctx, *id);
  if (!fresh) {
    base::Log("app: get fresh task: {}", fresh.error());
    send_(ctx, user, "Ошибка создания задачи");
    return;
  }
  auto res = dialogue.ProcessTurn(ctx, fresh->ID, "/start");
  if (!res) {
    base::Log("app: process /start #{}: {}", fresh->ID, res.error());
    send_(ctx, user, failedTurnText("Ошибка обработки /start", res.error()));
    return;
  }
  send_(ctx, user, res->Reply);
}

void Dispatcher::noTask(const base::ContextPtr& ctx, const std::string& user, const std::string& text) const {
  if (noTask_) {
    noTask_(ctx, user, text);
    return;
  }
  send_(ctx, user, kNoActiveTaskReply);
}

}  // namespace corvantis::core
