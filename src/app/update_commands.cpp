// The self-update as the user meets it: the periodic check, "/status" and "/update".
#include <chrono>
#include <ctime>
#include <filesystem>

#include "app/app.h"
#include "base/log.h"
#include "base/ticker.h"
#include "model/usage.h"

namespace corvantis::app {

namespace {

using namespace std::chrono_literals;

std::string shownVersion(const std::shared_ptr<update::Updater>& u) {
  if (!u || u->Options().CurrentVersion.empty()) return "dev";
  return u->Options().CurrentVersion;
}

}  // namespace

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

void App::startAutoCheck(const base::ContextPtr& ctx) {
  if (!Config.Update.Enabled) return;
  if (!Updater || Updater->Options().BaseURL.empty()) {
    base::Log("app: update авто-проверка выключена (не заполнен update.base_url)");
    return;
  }
  std::chrono::nanoseconds period = Config.Update.CheckInterval.Duration();
  if (period <= 0ns) period = config::Defaults().Update.CheckInterval.Duration();
  autoCheck_.Start(ctx, [this, period](const base::ContextPtr& c) {
    // A ticker: checks keep their rhythm however long one takes; missed ticks are dropped.
    auto next = base::Clock::now();
    do {
      autoCheckOnce(c);
      next = base::NextTick(next, period, base::Clock::now());
    } while (c->SleepFor(next - base::Clock::now()));
  });
}

void App::autoCheckOnce(const base::ContextPtr& ctx) {
  if (!Updater) return;
  update::Result r = Updater->Check(ctx);
  if (r.Err) {
    // A check cut short by the program's stop is no failure worth a line.
    if (!ctx->Done()) base::Log("update: auto-check: {}", r.Err);
    return;
  }
  if (!r.UpdateAvailable) return;
  if (Config.Telegram.ChatID.empty()) {
    base::Log("update: доступна версия {} (нет chat_id для уведомления)", r.Version);
    return;
  }
  send(ctx, Config.Telegram.ChatID,
       base::Format("⚡ Доступна новая версия corvantis **{}** (у меня {}). Выполни /update для применения.",
                     r.Version, Updater->Options().CurrentVersion));
}

void App::handleStatusCmd(const base::ContextPtr& ctx, const chat::UserID& user) {
  statusReply(ctx, user);
  if (!AgentConfinement.empty()) {
    std::string text = "Агенты: " + AgentConfinement;
    if (!ConfinementNotice.empty()) text += "\n⚠️ " + ConfinementNotice;
    // What each running server actually got.
    for (const auto& s : pool ? pool->Servers() : std::vector<opencode::ServerInfo>{}) {
      text += "\n• " + s.Scope + " (" + s.Addr + "): " + (s.Confinement.empty() ? std::string("запускается") : s.Confinement);
    }
    send(ctx, user, text);
  }
  if (std::string tasks = tasksInFlight(ctx, user); !tasks.empty()) send(ctx, user, tasks);
  if (std::string workers = workersSeen(ctx); !workers.empty()) send(ctx, user, workers);
}

void App::statusReply(const base::ContextPtr& ctx, const chat::UserID& user) {
  const std::string shown = shownVersion(Updater);
  std::string text;
  if (!Config.Update.Enabled || !Updater) {
    text = base::Format("corvantis **{}** (авто-обновление выключено)", shown);
  } else if (update::Result r = Updater->Check(ctx); r.Err) {
    text = base::Format("corvantis **{}** (проверка обновления: {})", shown, r.Err);
  } else if (r.UpdateAvailable) {
    text = base::Format("corvantis **{}** — доступно обновление до **{}** (`/update`)", shown, r.Version);
  } else {
    text = base::Format("corvantis **{}** — актуальная версия (latest {})", shown, r.Version);
  }
  send(ctx, user, text + spendingLines(ctx));
}

std::string App::spendingLines(const base::ContextPtr& ctx) const {
  if (!Store) return {};
  // Days as the owner lives them: from local midnight; the week is today and the six days before.
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  std::tm week = day;
  week.tm_mday -= 6;
  const std::time_t dayStart = std::mktime(&day);
  const std::time_t weekStart = std::mktime(&week);
  auto today = Store->GetUsageSince(ctx, storage::SQLiteTime::FromUnix(dayStart));
  auto last7 = Store->GetUsageSince(ctx, storage::SQLiteTime::FromUnix(weekStart));
  if (!today || !last7) {
    base::Log("app: расход: {}", today ? last7.error() : today.error());
    return {};
  }
  return "\nРасход за сегодня: " + model::FormatUsage(*today) + "\nЗа 7 дней: " + model::FormatUsage(*last7);
}

void App::handleUpdateCmd(const base::ContextPtr& ctx, const chat::UserID& user) {
  if (!Updater || Updater->Options().BaseURL.empty()) {
    send(ctx, user, "Обновление не настроено (нужен update.base_url в config).");
    return;
  }
  if (!Config.Update.Enabled) {
    send(ctx, user, "Авто-обновление выключено (update.enabled: false).");
    return;
  }
  update::Result r = Updater->Check(ctx);
  if (r.Err) {
    send(ctx, user, "Не удалось проверить обновление: " + r.Err.Message());
    return;
  }
  if (!r.UpdateAvailable) {
    send(ctx, user, base::Format("Уже актуальная версия (**{}**).", r.Version));
    return;
  }
  send(ctx, user, base::Format("Скачиваю **{}**…", r.Version));
  auto part = Updater->Download(ctx, r.Version);
  if (!part) {
    send(ctx, user, "Ошибка скачивания: " + part.error().Message());
    return;
  }
  auto pending = Updater->Verify(ctx, r.Version, *part);
  if (!pending) {
    // Verify removes what failed already; make sure nothing that failed can ever be installed.
    std::error_code ec;
    std::filesystem::remove(*part, ec);
    const bool signature = update::CodeOf(pending.error()) == update::ErrSignatureInvalid;
    send(ctx, user,
         std::string(signature ? "Обновление отклонено (подпись): " : "Обновление отклонено (контрольная сумма): ") +
             pending.error().Message());
    return;
  }
  // On this platform the exchange always waits for the next start, which installs the pending file.
  if (auto err = Updater->SwapAndRestart(*pending)) {
    send(ctx, user, "Обновление применено при следующем запуске: " + err.Message());
  }
}

}  // namespace corvantis::app
