// The self-update as the user meets it: the periodic check and "/update".
#include "app/update_commands.h"

#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "base/ticker.h"
#include "config/config.h"

namespace corvantis::app {

using namespace std::chrono_literals;

void BackgroundLoop::Start(const base::ContextPtr& parent, std::function<void(const base::ContextPtr&)> body) {
  Stop();
  std::lock_guard lk(mu_);
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  thread_ = std::thread([ctx = ctx, body = std::move(body)] { body(ctx); });
}

void BackgroundLoop::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void UpdateCommands::Start(const base::ContextPtr& ctx) {
  if (!parts_.Enabled) return;
  if (!parts_.Updater || parts_.Updater->Options().BaseURL.empty()) {
    base::Log("app: update авто-проверка выключена (не заполнен update.base_url)");
    return;
  }
  std::chrono::nanoseconds period = parts_.Interval;
  if (period <= 0ns) period = config::Defaults().Update.CheckInterval.Duration();
  loop_.Start(ctx, [this, period](const base::ContextPtr& c) {
    // A ticker: checks keep their rhythm however long one takes; missed ticks are dropped.
    auto next = base::Clock::now();
    do {
      CheckOnce(c);
      next = base::NextTick(next, period, base::Clock::now());
    } while (c->SleepFor(next - base::Clock::now()));
  });
}

void UpdateCommands::CheckOnce(const base::ContextPtr& ctx) const {
  if (!parts_.Updater) return;
  update::Result r = parts_.Updater->Check(ctx);
  if (r.Err) {
    // A check cut short by the program's stop is no failure worth a line.
    if (!ctx->Done()) base::Log("update: auto-check: {}", r.Err);
    return;
  }
  if (!r.UpdateAvailable) return;
  if (parts_.OwnerChat.empty()) {
    base::Log("update: доступна версия {} (нет chat_id для уведомления)", r.Version);
    return;
  }
  replies_->Send(ctx, parts_.OwnerChat,
                 base::Format("⚡ Доступна новая версия corvantis **{}** (у меня {}). Выполни /update для применения.",
                              r.Version, parts_.Updater->Options().CurrentVersion));
}

void UpdateCommands::Update(const base::ContextPtr& ctx, const chat::UserID& user) const {
  const auto& updater = parts_.Updater;
  if (!updater || updater->Options().BaseURL.empty()) {
    replies_->Send(ctx, user, "Обновление не настроено (нужен update.base_url в config).");
    return;
  }
  if (!parts_.Enabled) {
    replies_->Send(ctx, user, "Авто-обновление выключено (update.enabled: false).");
    return;
  }
  update::Result r = updater->Check(ctx);
  if (r.Err) {
    replies_->Send(ctx, user, "Не удалось проверить обновление: " + r.Err.Message());
    return;
  }
  if (!r.UpdateAvailable) {
    replies_->Send(ctx, user, base::Format("Уже актуальная версия (**{}**).", r.Version));
    return;
  }
  replies_->Send(ctx, user, base::Format("Скачиваю **{}**…", r.Version));
  auto part = updater->Download(ctx, r.Version);
  if (!part) {
    replies_->Send(ctx, user, "Ошибка скачивания: " + part.error().Message());
    return;
  }
  auto pending = updater->Verify(ctx, r.Version, *part);
  if (!pending) {
    // Verify removes what failed already; make sure nothing that failed can ever be installed.
    std::error_code ec;
    std::filesystem::remove(*part, ec);
    const bool signature = update::CodeOf(pending.error()) == update::ErrSignatureInvalid;
    replies_->Send(ctx, user,
         std::string(signature ? "Обновление отклонено (подпись): " : "Обновление отклонено (контрольная сумма): ") +
             pending.error().Message());
    return;
  }
  // On this platform the exchange always waits for the next start, which installs the pending file.
  if (auto err = updater->SwapAndRestart(*pending)) {
    replies_->Send(ctx, user, "Обновление применено при следующем запуске: " + err.Message());
  }
}

}  // namespace corvantis::app
