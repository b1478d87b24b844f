// The application's part of the message path: the service commands and the free chat it
// registers there, and "typing…" while a message is answered.
#include "app/messages.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/version.h"
#include "base/log.h"
#include "opencode/runner.h"
#include "telegram/telegram.h"
#include "ui/session.h"

namespace corvantis::app {

namespace {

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

Messages::Messages(MessageParts parts)
    : parts_(std::move(parts)),
      dispatch_([out = parts_.Out](const base::ContextPtr& ctx, const std::string& user,
                                           const std::string& text) { out->Send(ctx, user, text); }) {
  using Args = core::Dispatcher::Args;
  dispatch_.OnCommand("/help", Args::Any, [this](const base::ContextPtr& ctx, const std::string& user, const std::string&) {
    parts_.Out->Send(ctx, user, HelpText());
  });
  // "/status N" is the dialogue's: the status of task N.
  dispatch_.OnCommand("/status", Args::None,
                      [this](const base::ContextPtr& ctx, const std::string& user, const std::string&) {
                        parts_.Status->Run(ctx, user);
                      });
  dispatch_.OnCommand("/update", Args::Any,
                      [this](const base::ContextPtr& ctx, const std::string& user, const std::string&) {
                        parts_.Updates->Update(ctx, user);
                      });
  dispatch_.OnNoTask([this](const base::ContextPtr& ctx, const std::string& user, const std::string& text) {
    if (ui::IsDesktopAddress(user)) {
      freeChatReply(ctx, user, text);
    } else {
      parts_.Out->Send(ctx, user, core::kNoActiveTaskReply);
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

void Messages::freeChatReply(const base::ContextPtr& ctx, const chat::UserID& user, const std::string& text) const {
  if (!parts_.Chat) {
    parts_.Out->Send(ctx, user, core::kNoActiveTaskReply);
    return;
  }
  auto reply = parts_.Chat->Chat(ctx, user, text);
  if (!reply) {
    base::Log("app: free chat {}: {}", user, reply.error());
    parts_.Out->Send(ctx, user, "Ошибка LLM-чата.");
    return;
  }
  parts_.Out->Send(ctx, user, *reply);
}

void Messages::Handle(const chat::Incoming& in) const {
  std::optional<typingKeeper> typing;
  if (auto tgc = std::dynamic_pointer_cast<telegram::Channel>(in.Channel)) typing.emplace(tgc, in.Address);
  // A stop ends the router's context: a turn under way ends early rather than write to a store
  // that is about to close.
  // The answer shows as it is written, where the channel can show it.
  base::ContextPtr ctx = parts_.Out->Context();
  if (in.Channel) {
    ctx = opencode::WithTextWatch(ctx, [ch = in.Channel, addr = in.Address](const std::string& soFar) {
      ch->Draft(addr, soFar);
    });
  }
  dispatch_.Handle(ctx, parts_.Dialogue.get(), in.UserID, in.Msg.Text);
  if (in.Channel) in.Channel->Draft(in.Address, "");
  typing.reset();
  // A message may have approved a task (consent, "/retry N"): the worker looks at once rather
  // than at its next poll. Only now, after the reply went out, so that "Задача #N: running"
  // never comes before the approval's own reply.
  if (parts_.Handled) parts_.Handled();
}

}  // namespace corvantis::app
