// The poll loop, run slots and the operations every step of a run shares.
#include "worker/worker.h"

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "base/log.h"

namespace corvantis::worker {

namespace {
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr int kDefaultMaxJobs = 2;
}  // namespace

void Worker::Slots::Reset(int n) {
  std::lock_guard lk(mu_);
  free_ = n;
}

int Worker::Slots::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

bool Worker::Slots::Take(const base::ContextPtr& ctx) {
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool took = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx->Done(); });
    if (free_ > 0 && !ctx->Done()) {
      --free_;
      took = true;
    }
  }
  ctx->RemoveOnDone(reg);
  return took;
}

void Worker::Slots::Put() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_all();
}

base::Error Worker::RepoLocks::Acquire(const base::ContextPtr& ctx, int64_t taskID, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  base::Error result;
  {
    std::unique_lock lk(mu_);
    for (const auto& name : names) {
      auto it = owner_.find(name);
      if (it != owner_.end() && it->second != taskID) {
        base::Logf("worker: task %d: ждёт репозиторий %s (занят задачей #%d)", taskID, name, it->second);
        cv_.wait(lk, [&] { return !owner_.contains(name) || ctx->Done(); });
      }
      if (ctx->Done()) {
        result = base::Errorf("ожидание репозитория %s: %w", name, ctx->Err());
        break;
      }
      owner_[name] = taskID;
    }
  }
  ctx->RemoveOnDone(reg);
  if (result) Release(taskID);
  return result;
}

void Worker::RepoLocks::Release(int64_t taskID) {
  std::lock_guard lk(mu_);
  std::erase_if(owner_, [&](const auto& kv) { return kv.second == taskID; });
  cv_.notify_all();
}

Worker::Worker() { std::tie(finishCtx_, finishCancel_) = base::WithCancel(base::Background()); }

Worker::~Worker() { Shutdown(std::chrono::nanoseconds::zero()); }

void Worker::Shutdown(std::chrono::nanoseconds grace) {
  Stop();
  if (pollThread_.joinable()) pollThread_.join();
  {
    std::unique_lock lk(runsMu_);
    if (!inFlight_.empty() && grace > std::chrono::nanoseconds::zero()) {
      base::Logf("worker: остановка — жду задачи (%d) до %v", inFlight_.size(), grace);
      runsCv_.wait_for(lk, grace, [&] { return inFlight_.empty(); });
    }
  }
  finishCancel_();
  reapRuns(true);
}

void Worker::Start(const base::ContextPtr& ctx) {
  if (Agent.empty()) Agent = "dev";
  if (Interval <= std::chrono::nanoseconds::zero()) Interval = kDefaultInterval;
  if (MaxJobs <= 0) MaxJobs = kDefaultMaxJobs;
  sem_.Reset(MaxJobs);
  auto [wctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  pollThread_ = std::thread([this, c = wctx] { pollLoop(c); });
}

void Worker::Stop() {
  if (cancel_) cancel_();
}

void Worker::WaitRuns() { reapRuns(true); }

void Worker::pollLoop(base::ContextPtr ctx) {
  PollTaskFunc pollStep = pollFn ? pollFn : [this](const base::ContextPtr& c) { return pollAndDispatch(c); };
  // A failing poll is dropped: the next tick simply polls again. So is one that throws, which
  // would otherwise end the process.
  auto step = [&pollStep](const base::ContextPtr& c) {
    try {
      (void)pollStep(c);
    } catch (...) {
      base::Logf("worker: poll failed: %s", base::CaughtText());
    }
  };
  step(ctx);
  auto next = base::Clock::now() + Interval;
  for (;;) {
    auto now = base::Clock::now();
    if (next > now && ctx->Wait(next - now)) break;
    if (ctx->Done()) break;
    step(ctx);
    // Like a ticker: keep the period, but never queue up ticks missed by a slow poll.
    next += Interval;
    if (next < base::Clock::now()) next = base::Clock::now();
  }
  base::LogLine("worker: stopped");
}

void Worker::reapRuns(bool all) {
  std::vector<RunThread> finished;
  {
    std::lock_guard lk(runsMu_);
    auto it = std::partition(runs_.begin(), runs_.end(), [&](const RunThread& r) { return !(all || r.done->load()); });
    std::move(it, runs_.end(), std::back_inserter(finished));
    runs_.erase(it, runs_.end());
  }
  for (auto& r : finished) {
    if (r.thread.joinable()) r.thread.join();
  }
}

base::Error Worker::pollAndDispatch(const base::ContextPtr& ctx) {
  reapRuns(false);
  int free = sem_.Free();
  if (free <= 0) return {};
  storage::TaskFilter filter;
  filter.Status = model::StatusApproved;
  filter.Limit = free;
  auto tasks = Store->ListTasks(ctx, filter);
  if (!tasks) return base::Errorf("%w: %v", ErrPoll, tasks.error());

  for (auto& task : *tasks) {
    {
      // A run that has not claimed its task yet must not be started twice.
      std::lock_guard lk(runsMu_);
      if (inFlight_.contains(task.ID)) continue;
    }
    if (!sem_.Take(ctx)) return ctx->Err();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(runsMu_);
    inFlight_.insert(task.ID);
    std::thread th([this, ctx, task, done]() mutable {
      int64_t id = task.ID;
      // The slot is given back however the run ends.
      struct Release {
        Worker* w;
        int64_t id;
        std::shared_ptr<std::atomic<bool>> done;
        ~Release() {
          {
            std::lock_guard lk2(w->runsMu_);
            w->inFlight_.erase(id);
            w->runsCv_.notify_all();
          }
          w->sem_.Put();
          done->store(true);
        }
      } release{this, id, done};
      try {
        if (auto err = runTask(ctx, std::move(task))) base::Logf("worker: task %d: %v", id, err);
      } catch (...) {
        base::Logf("worker: task %d: run thread failed: %s", id, base::CaughtText());
      }
    });
    runs_.push_back(RunThread{std::move(th), done});
  }
  return {};
}

base::ContextPtr Worker::runCtx(const base::ContextPtr& ctx, int64_t taskID) const {
  if (!Live) return ctx;
  return opencode::WithLive(ctx, Live, taskID);
}

base::Error Worker::setStatus(const base::ContextPtr& ctx, storage::Task& task, const model::Status& status) {
  model::Status old = task.Status;
  task.Status = status;
  if (auto err = Store->UpdateTask(ctx, task)) return err;
  publish(events::TaskStatusChanged{task.ID, old, status});
  return {};
}

void Worker::publish(events::Event ev) const {
  if (Events) Events->Publish(std::move(ev));
}

void Worker::notify(const base::ContextPtr& ctx, const storage::Task& task, const std::string& text) const {
  // A run cut by a stop tells nobody: its task stays as stored.
  if (!Notify || ctx->Done()) return;
  if (auto err = Notify->Notify(ctx, task.ID, task.ChatID, text)) {
    base::Logf("worker: task %d: уведомление: %v", task.ID, err);
  }
}

void Worker::notifyStatus(const base::ContextPtr& ctx, const storage::Task& task, const model::Status& status) const {
  notify(ctx, task, base::Sprintf("Задача #%d: %s", task.ID, status));
}

void Worker::notifyHandoff(const base::ContextPtr& ctx, const storage::Task& task, const std::string& from,
                           const std::string& to, int iteration) const {
  notify(ctx, task, base::Sprintf("Задача #%d: %s → %s (итерация %d)", task.ID, from, to, iteration));
}

}  // namespace corvantis::worker
