// "/status" without a task number.
#include "app/status_command.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "model/status.h"
#include "model/usage.h"

namespace corvantis::app {

namespace {

// Most tasks of one status "/status" lists; more than this in flight at once is not a real chat.
constexpr int kInFlightLimit = 200;

// The version shown: the updater's current one, "dev" without.
std::string shownVersion(const std::shared_ptr<update::Updater>& u) {
  if (!u || u->Options().CurrentVersion.empty()) return "dev";
  return u->Options().CurrentVersion;
}

}  // namespace

// Sends up to four separate messages, the version first. The helpers return empty text when the
// store fails, so a failure costs only its own part of the answer.
void StatusCommand::Run(const base::ContextPtr& ctx, const chat::UserID& user) const {
  versionReply(ctx, user);
  if (!parts_.AgentConfinement.empty()) {
    std::string text = "Агенты: " + parts_.AgentConfinement;
    if (!parts_.ConfinementNotice.empty()) text += "\n⚠️ " + parts_.ConfinementNotice;
    // What each running server actually got.
    for (const auto& s : parts_.Pool ? parts_.Pool->Servers() : std::vector<opencode::ServerInfo>{}) {
      text += "\n• " + s.Scope + " (" + s.Addr + "): " + (s.Confinement.empty() ? std::string("запускается") : s.Confinement);
    }
    replies_->Send(ctx, user, text);
  }
  if (std::string tasks = tasksInFlight(ctx, user); !tasks.empty()) replies_->Send(ctx, user, tasks);
  if (std::string workers = workersSeen(ctx); !workers.empty()) replies_->Send(ctx, user, workers);
}

void StatusCommand::versionReply(const base::ContextPtr& ctx, const chat::UserID& user) const {
  const auto& updater = parts_.Updater;
  const std::string shown = shownVersion(updater);
  std::string text;
  // The check runs in the second condition, so nothing is asked while updates are off or there is
  // no updater. The r declared there stays in scope for the branches after it.
  if (!parts_.UpdateEnabled || !updater) {
    text = base::Format("corvantis **{}** (авто-обновление выключено)", shown);
  } else if (update::Result r = updater->Check(ctx); r.Err) {
    text = base::Format("corvantis **{}** (проверка обновления: {})", shown, r.Err);
  } else if (r.UpdateAvailable) {
    text = base::Format("corvantis **{}** — доступно обновление до **{}** (`/update`)", shown, r.Version);
  } else {
    text = base::Format("corvantis **{}** — актуальная версия (latest {})", shown, r.Version);
  }
  replies_->Send(ctx, user, text + spendingLines(ctx));
}

std::string StatusCommand::spendingLines(const base::ContextPtr& ctx) const {
  if (!parts_.Store) return {};
  // Days as the owner lives them: from local midnight; the week is today and the six days before.
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  // Lets mktime work out whether summer time holds at that midnight. The flag copied from the
  // current time can differ on the day the clocks change and would shift the result by an hour.
  day.tm_isdst = -1;
  std::tm week = day;
  // mktime normalises a day below 1: on 3 March of a common year this gives -3, which becomes 25
  // February, so the range covers seven calendar days. Subtracting days rather than seconds also
  // keeps the start at midnight across a clock change.
  week.tm_mday -= 6;
  const std::time_t dayStart = std::mktime(&day);
  const std::time_t weekStart = std::mktime(&week);
  auto today = parts_.Store->GetUsageSince(ctx, storage::SQLiteTime::FromUnix(dayStart));
  auto last7 = parts_.Store->GetUsageSince(ctx, storage::SQLiteTime::FromUnix(weekStart));
  // Both figures are needed: if either query fails, the two lines are left out together and the
  // version reply goes without them.
  if (!today || !last7) {
    base::Log("app: расход: {}", today ? last7.error() : today.error());
    return {};
  }
  return "\nРасход за сегодня: " + model::FormatUsage(*today) + "\nЗа 7 дней: " + model::FormatUsage(*last7);
}

std::string StatusCommand::tasksInFlight(const base::ContextPtr& ctx, const chat::UserID& user) const {
  if (!parts_.Store) return {};
  std::vector<storage::Task> tasks;
  // One query per status, and the limit holds for each of them, so the list can reach 5 × 200 =
  // 1000 tasks.
  for (const char* status : {model::StatusDraft, model::StatusCollecting, model::StatusReady, model::StatusApproved,
                             model::StatusRunning}) {
    auto some = parts_.Store->ListTasks(ctx, storage::TaskFilter{user, status, kInFlightLimit, 0});
    if (!some) {
      base::Log("app: задачи в работе: {}", some.error());
      // Tasks already gathered are dropped as well, so a partial list is not shown as if it were
      // complete.
      return {};
    }
    tasks.insert(tasks.end(), some->begin(), some->end());
  }
  if (tasks.empty()) return {};
  // The batches arrive grouped by status; sorting by ID merges them. Drafts 7 and 9 followed by a
  // running 4 come out as 4, 7, 9.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::string out = "Задачи в работе:";
  for (const auto& t : tasks) {
    out += base::Format("\n#{}{} — {}", t.ID, t.Title.empty() ? std::string() : " " + t.Title, t.Status);
  }
  return out;
}

std::string StatusCommand::workersSeen(const base::ContextPtr& ctx) const {
  if (!parts_.Store) return {};
  auto workers = parts_.Store->ListWorkers(ctx);
  if (!workers) {
    base::Log("app: обработчики: {}", workers.error());
    return {};
  }
  if (workers->empty()) return {};
  const int64_t now = storage::NowMillis();
  std::string out = "Обработчики:";
  for (const auto& w : *workers) {
    // Integer division drops the fraction, so 12900 ms shows as 12 seconds. A SeenAtMs ahead of
    // this clock would give a negative age and is shown as zero.
    const auto age = std::chrono::seconds(std::max<int64_t>(0, (now - w.SeenAtMs) / 1000));
    out += base::Format("\n• {} ({}, pid {}) — слотов {}, задач {}, пульс {} назад", w.Name, w.Host, w.Pid, w.Slots,
                        w.Running, base::FormatDuration(age));
  }
  return out;
}

}  // namespace corvantis::app
