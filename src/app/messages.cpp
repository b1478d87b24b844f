// The application's part of the message path: the service commands and the free chat it
// registers there, how replies and notifications leave, the free-chat responder and the live probe.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "opencode/runner.h"
#include "telegram/telegram.h"
#include "ui/session.h"

namespace corvantis::app {

namespace {

// Most tasks of one status "/status" lists; more than this in flight at once is not a real chat.
constexpr int kInFlightLimit = 200;

// Keeps "typing…" showing in a Telegram chat while a message is being answered (an analyst turn
// takes seconds). Nothing is shown for an answer that comes within kTypingAfter; the chat shows
// the action for about 5 s, so it is renewed every kTypingEvery.
class typingKeeper {
 public:
  static constexpr std::chrono::milliseconds kTypingAfter{300};
  static constexpr std::chrono::seconds kTypingEvery{4};

  typingKeeper(std::shared_ptr<telegram::Channel> tg, chat::Address addr)
      : th_([this, tg = std::move(tg), addr = std::move(addr)] {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, kTypingAfter, [&] { return done_; })) return;
          do {
            lk.unlock();
            (void)tg->Typing(addr);  // only a courtesy: a failure changes nothing
            lk.lock();
          } while (!cv_.wait_for(lk, kTypingEvery, [&] { return done_; }));
        }) {}
  ~typingKeeper() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  typingKeeper(const typingKeeper&) = delete;
  typingKeeper& operator=(const typingKeeper&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread th_;  // last: started once the rest stands
};

}  // namespace

App::App() : incoming_([this](const base::ContextPtr& ctx, const std::string& user, const std::string& text) {
               send(ctx, user, text);
             }) {
  using Args = core::Dispatcher::Args;
  incoming_.OnCommand("/help", Args::Any,
                      [this](const base::ContextPtr& ctx, const std::string& user, const std::string&) {
                        send(ctx, user, HelpText());
                      });
  // "/status N" is the dialogue's: the status of task N.
  incoming_.OnCommand("/status", Args::None,
                      [this](const base::ContextPtr& ctx, const std::string& user, const std::string&) {
                        handleStatusCmd(ctx, user);
                      });
  incoming_.OnCommand("/update", Args::Any,
                      [this](const base::ContextPtr& ctx, const std::string& user, const std::string&) {
                        handleUpdateCmd(ctx, user);
                      });
  incoming_.OnNoTask([this](const base::ContextPtr& ctx, const std::string& user, const std::string& text) {
    if (ui::IsDesktopAddress(user)) {
      freeChatReply(ctx, user, text);
    } else {
      send(ctx, user, core::kNoActiveTaskReply);
    }
  });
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

void App::send(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) {
  if (!Router) return;
  if (auto err = Router->Send(ctx, user, chat::Message{text, {}, {}})) base::Log("app: send to {}: {}", user, err);
}

bool App::viaOutbox(const std::string& chatID) const {
  if (!ownerOutbox_) return false;
  return !(UI && chatID.starts_with(ui::kAddressPrefix) && Router && Router->HasRoute(chatID));
}

base::Error App::Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                        const std::string& text) {
  if (viaOutbox(chatID)) {
    // Whichever process ran the task, the one that reaches the owner's chat sends it, once.
    storage::OutboxMsg m{0, taskID, chatID, text, {}};
    // Stored even when the run is being stopped: the message is what the owner is to learn.
    auto id = Store->Inner()->EnqueueOutbox(base::Background(), m);
    return id ? base::Error{} : id.error();
  }
  if (!Router) return {};
  return Router->Send(ctx, chatID, chat::Message{text, {}, {}});
}

std::string App::tasksInFlight(const base::ContextPtr& ctx, const chat::UserID& user) const {
  if (!Store) return {};
  std::vector<storage::Task> tasks;
  for (const char* status : {model::StatusDraft, model::StatusCollecting, model::StatusReady, model::StatusApproved,
                             model::StatusRunning}) {
    auto some = Store->ListTasks(ctx, storage::TaskFilter{user, status, kInFlightLimit, 0});
    if (!some) {
      base::Log("app: задачи в работе: {}", some.error());
      return {};
    }
    tasks.insert(tasks.end(), some->begin(), some->end());
  }
  if (tasks.empty()) return {};
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::string out = "Задачи в работе:";
  for (const auto& t : tasks) {
    out += base::Format("\n#{}{} — {}", t.ID, t.Title.empty() ? std::string() : " " + t.Title, t.Status);
  }
  return out;
}

std::string App::workersSeen(const base::ContextPtr& ctx) const {
  if (!Store) return {};
  auto workers = Store->ListWorkers(ctx);
  if (!workers) {
    base::Log("app: обработчики: {}", workers.error());
    return {};
  }
  if (workers->empty()) return {};
  const int64_t now = storage::NowMillis();
  std::string out = "Обработчики:";
  for (const auto& w : *workers) {
    const auto age = std::chrono::seconds(std::max<int64_t>(0, (now - w.SeenAtMs) / 1000));
    out += base::Format("\n• {} ({}, pid {}) — слотов {}, задач {}, пульс {} назад", w.Name, w.Host, w.Pid, w.Slots,
                        w.Running, base::FormatDuration(age));
  }
  return out;
}

void App::freeChatReply(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) {
  if (!FreeChat) {
    send(ctx, user, core::kNoActiveTaskReply);
    return;
  }
  auto reply = FreeChat->Chat(ctx, user, text);
  if (!reply) {
    base::Log("app: free chat {}: {}", user, reply.error());
    send(ctx, user, "Ошибка LLM-чата.");
    return;
  }
  send(ctx, user, *reply);
}

void App::handleIncoming(const chat::Incoming& in) {
  std::optional<typingKeeper> typing;
  if (auto tgc = std::dynamic_pointer_cast<telegram::Channel>(in.Channel)) typing.emplace(tgc, in.Address);
  // A stop ends the router's context: a turn under way ends early rather than write to a store
  // that is about to close.
  // The answer shows as it is written, where the channel can show it.
  base::ContextPtr ctx = Router ? Router->Context() : base::Background();
  if (in.Channel) {
    ctx = opencode::WithTextWatch(ctx, [ch = in.Channel, addr = in.Address](const std::string& soFar) {
      ch->Draft(addr, soFar);
    });
  }
  incoming_.Handle(ctx, CoreCtx.get(), in.UserID, in.Msg.Text);
  if (in.Channel) in.Channel->Draft(in.Address, "");
  typing.reset();
  // A message may have approved a task (consent, "/retry N"): the worker looks at once rather
  // than at its next poll. Only now, after the reply went out, so that "Задача #N: running"
  // never comes before the approval's own reply.
  if (Worker) Worker->Wake();
}

base::Result<std::string> FreeChat::Chat(const base::ContextPtr& ctx, const chat::UserID& user,
                                         const std::string& text) {
  std::string session = SessionOf(user);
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

std::pair<std::string, bool> LiveProbe::Probe(int64_t taskID) {
  if (!reg_) return {"", false};
  auto snap = reg_->Snap(taskID);
  if (!snap) return {"", false};
  std::string out = base::Format("Агент **{}** активен", snap->Agent);
  auto since = std::chrono::system_clock::now() - snap->Last;
  auto secs = std::chrono::round<std::chrono::seconds>(since);
  if (secs.count() > 0) out += base::Format(" (последний шаг {} назад)", base::FormatDuration(secs));
  int shown = 0;
  for (auto it = snap->Steps.rbegin(); it != snap->Steps.rend() && shown < 3; ++it) {
    if (it->Type != "text") continue;
    std::string t(base::TrimSpace(it->Text));
    if (t.empty()) continue;
    if (t.size() > 140) t = std::string(base::CutUTF8(t, 140)) + "…";
    std::replace(t.begin(), t.end(), '\n', ' ');
    out += "\n▸ " + t;
    ++shown;
  }
  return {out, true};
}

}  // namespace corvantis::app
