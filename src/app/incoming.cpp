// Every message a user writes arrives here: service commands, the task dialogue, the free chat.
#include <algorithm>

#include "app/app.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"

namespace corvantis::app {

namespace {

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

// substr clamps to the length of s, so a text shorter than the prefix compares unequal rather than
// reading past the end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr const char* kNoActiveTask = "Нет активной задачи. /start — создать новую.";

}  // namespace

// The first word in lower case: " /Status 7 " gives "/status". Only a space ends the word, so a
// line break stays part of it. Blank text gives an empty string.
std::string cmdName(std::string_view text) {
  std::string t = trimSpace(text);
  if (auto sp = t.find(' ', 1); sp != std::string::npos && !t.empty()) t = t.substr(0, sp);
  return base::ToLower(t);
}

// True for "/status 7", false for "/status " because trimming removes the trailing space first.
// This is what separates the program's own status from a task's.
bool hasArg(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return false;
  auto sp = t.find(' ', 1);
  if (sp == std::string::npos) return false;
  return !trimSpace(std::string_view(t).substr(sp + 1)).empty();
}

std::string HelpText() {
  return std::string("⚡ **Corvantis** — помогу продумать задачу и запущу агента.\n") +
         "\n"
         "**Команды:**\n"
         "`/start` — новая задача\n"
         "`/cancel` — отменить текущую\n"
         "`/skip` — хватит вопросов, предложить черновик\n"
         "`/retry N` — перезапустить задачу `N`\n"
         "`/status N` — статус задачи `N`\n"
         "`/continue N` — продолжить задачу `N`\n"
         "`/status` — статус бинаря и обновления\n"
         "`/update` — применить обновление\n"
         "`/help` — эта справка\n"
         "\n"
         "Версия: " + kReleaseVersion + "\n"
         "\n"
         "Просто опишите задачу — я помогу её продумать.";
}

// For replies with no caller to report to: a delivery error is logged and dropped, so handling
// goes on.
void App::send(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) {
  if (!Router) return;
  if (auto err = Router->Send(ctx, user, chat::Message{text, {}, {}})) base::Logf("app: send to %s: %v", user, err);
}

// Unlike send, hands the delivery error back to the caller. Without a router the message is
// dropped and that counts as success.
base::Error App::Notify(const base::ContextPtr& ctx, int64_t, const std::string& chatID, const std::string& text) {
  if (!Router) return {};
  return Router->Send(ctx, chatID, chat::Message{text, {}, {}});
}

void App::handleBinaryCommand(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) {
  std::string cmd = cmdName(text);
  if (cmd == "/help") send(ctx, user, HelpText());
  else if (cmd == "/status") handleStatusCmd(ctx, user);
  else if (cmd == "/update") handleUpdateCmd(ctx, user);
}

// The agent's error goes to the log; the user gets only a general message.
void App::freeChatReply(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) {
  if (!FreeChat) {
    send(ctx, user, kNoActiveTask);
    return;
  }
  auto reply = FreeChat->Chat(ctx, user, text);
  if (!reply) {
    base::Logf("app: free chat %s: %v", user, reply.error());
    send(ctx, user, "Ошибка LLM-чата.");
    return;
  }
  send(ctx, user, *reply);
}

void App::handleIncoming(const chat::Incoming& in) {
  // Message handling runs to its end even while the program stops.
  const base::ContextPtr ctx = base::Background();
  const std::string text = trimSpace(in.Msg.Text);
  if (text.empty()) return;
  const chat::UserID& user = in.UserID;
  base::Logf("app: incoming from %s: %q", user, text);

  const std::string cmd = cmdName(text);
  // Decided before the store is read, so these commands answer even while a task is running or the
  // database fails. "/status 7" is not caught here and goes on to the dialogue.
  if (cmd == "/help" || cmd == "/update" || (cmd == "/status" && !hasArg(text))) {
    handleBinaryCommand(ctx, user, text);
    return;
  }

  auto active = Store->GetActiveTaskByChatID(ctx, user);
  if (active) {
    // While the worker runs the task, only "/cancel" and "/status N" reach the dialogue; other
    // text gets the wait reply and is not queued. In any other status the whole text, commands
    // included, becomes a turn of the active task.
    if (active->Status == model::StatusRunning && !(cmd == "/cancel" || (cmd == "/status" && hasArg(text)))) {
      send(ctx, user, "⏳ Задача ещё выполняется воркером. Дождитесь результата, или /cancel чтобы остановить.");
      return;
    }
    auto res = CoreCtx->ProcessTurn(ctx, active->ID, text);
    if (!res) {
      base::Logf("app: process #%d: %v", active->ID, res.error());
      send(ctx, user, "Ошибка обработки");
      return;
    }
    send(ctx, user, res->Reply);
    return;
  }
  // Only "not found" may fall through. Treating another store error as "no task" would let
  // "/start" create a second task beside one that could not be read.
  if (!base::Is(active.error(), storage::ErrTaskNotFound)) {
    base::Logf("app: get active task: %v", active.error());
    send(ctx, user, "Ошибка базы данных");
    return;
  }

  if (text == "/start") {
    storage::Task t;
    t.ChatID = user;
    auto id = Store->CreateTask(ctx, t);
    if (!id) {
      base::Logf("app: create task: %v", id.error());
      send(ctx, user, "Ошибка создания задачи");
      return;
    }
    auto fresh = Store->GetTask(ctx, *id);
    if (!fresh) {
      base::Logf("app: get fresh task: %v", fresh.error());
      send(ctx, user, "Ошибка создания задачи");
      return;
    }
    // The new task's first turn is the command itself, so the greeting comes from the dialogue
    // like any later reply.
    auto res = CoreCtx->ProcessTurn(ctx, fresh->ID, "/start");
    if (!res) {
      base::Logf("app: process /start #%d: %v", fresh->ID, res.error());
      send(ctx, user, "Ошибка обработки /start");
      return;
    }
    send(ctx, user, res->Reply);
    return;
  }
  // These name their task in the text, so they work without an active one; 0 stands in for the
  // task ID.
  if (startsWith(text, "/status") || startsWith(text, "/retry") || startsWith(text, "/continue")) {
    auto res = CoreCtx->ProcessTurn(ctx, 0, text);
    if (!res) {
      base::Logf("app: process cross-task %q: %v", text, res.error());
      send(ctx, user, "Ошибка обработки");
      return;
    }
    send(ctx, user, res->Reply);
    return;
  }
  // With no task, a desktop tab talks freely to the agent, while other channels are told to start
  // a task.
  if (startsWith(user, "ui://sess-")) {
    freeChatReply(ctx, user, text);
    return;
  }
  send(ctx, user, kNoActiveTask);
}

base::Result<std::string> FreeChat::Chat(const base::ContextPtr& ctx, const chat::UserID& user,
                                         const std::string& text) {
  std::string session = SessionOf(user);
  // Runs without the lock, since an agent may take long and other users' lookups must not wait for
  // it. The session is empty on a user's first message.
  auto res = Runner->Run(ctx, text, Worktree, "chat", session);
  if (!res) return base::Fail(res.error());
  {
    std::lock_guard lk(mu_);
    sessions_[user] = res->SessionID;
  }
  return res->Stdout;
}

std::string FreeChat::SessionOf(const chat::UserID& user) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(user);
  return it == sessions_.end() ? std::string() : it->second;
}

// The flag is false, with empty text, when there is no registry or no snapshot for the task.
std::pair<std::string, bool> liveProbe::Probe(int64_t taskID) {
  if (!reg_) return {"", false};
  auto snap = reg_->Snap(taskID);
  if (!snap) return {"", false};
  std::string out = base::Sprintf("Агент **%s** активен", snap->Agent);
  auto since = std::chrono::system_clock::now() - snap->Last;
  auto secs = std::chrono::round<std::chrono::seconds>(since);
  if (secs.count() > 0) out += base::Sprintf(" (последний шаг %s назад)", base::FormatDuration(secs));
  int shown = 0;
  // Walks from the newest step back and stops after three shown. Skipped steps, those of another
  // type or blank, do not count towards the three.
  for (auto it = snap->Steps.rbegin(); it != snap->Steps.rend() && shown < 3; ++it) {
    if (it->Type != "text") continue;
    std::string t = trimSpace(it->Text);
    if (t.empty()) continue;
    // The limit is in bytes, not letters: Cyrillic takes two bytes each in UTF-8, so about 70 such
    // letters fit before the ellipsis.
    if (t.size() > 140) t = std::string(base::CutUTF8(t, 140)) + "…";
    // Keeps each step on one line of the list.
    std::replace(t.begin(), t.end(), '\n', ' ');
    out += "\n▸ " + t;
    ++shown;
  }
  return {out, true};
}

}  // namespace corvantis::app
