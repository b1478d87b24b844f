// The poll loop and the run slots.
#include "worker/worker.h"

#include <algorithm>
#include <tuple>

#include "base/defer.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/ticker.h"

namespace corvantis::worker {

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

Worker::Worker(worker::Options o) : opts_(withDefaults(std::move(o))), deps_(opts_) {
  std::tie(finishCtx_, finishCancel_) = base::WithCancel(base::Background());
  run_ = std::make_unique<TaskRun>(opts_, finishCtx_);
  watch_ = std::make_unique<ReviewWatch>(opts_, [this] { Wake(); });
}

Worker::~Worker() { Shutdown(std::chrono::nanoseconds::zero()); }

void Worker::Shutdown(std::chrono::nanoseconds grace) {
  Stop();
  if (pollThread_.joinable()) pollThread_.join();
  if (watchThread_.joinable()) watchThread_.join();
  {
    std::unique_lock lk(runsMu_);
    if (!inFlight_.empty() && grace > std::chrono::nanoseconds::zero()) {
      base::Log("worker: остановка — жду задачи ({}) до {}", inFlight_.size(), base::FormatDuration(grace));
      runsCv_.wait_for(lk, grace, [&] { return inFlight_.empty(); });
    }
  }
  finishCancel_();
  reapRuns(true);
}

void Worker::Start(const base::ContextPtr& ctx) {
  sem_.Reset(opts_.MaxJobs);
  auto [wctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  pollThread_ = std::thread([this, c = wctx] { pollLoop(c); });
  if (watch_->Enabled()) watchThread_ = std::thread([this, c = wctx] { watchLoop(c); });
}

void Worker::Stop() {
  if (cancel_) cancel_();
}

void Worker::Wake() {
  std::lock_guard lk(wakeMu_);
  woken_ = true;
  wakeCv_.notify_all();
}

void Worker::pollLoop(base::ContextPtr ctx) {
  // A failing poll is dropped: the next tick simply polls again. So is one that throws, which
  // would otherwise end the process.
  auto step = [this](const base::ContextPtr& c) {
    try {
      (void)pollAndDispatch(c);
    } catch (...) {
      base::Log("worker: poll failed: {}", base::CaughtText());
    }
  };
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(wakeMu_);
    wakeCv_.notify_all();
  });
  // Waits for the tick, a wake-up or the end; true when it is time to poll.
  auto waitTurn = [&](base::Clock::time_point next) {
    std::unique_lock lk(wakeMu_);
    wakeCv_.wait_until(lk, next, [&] { return woken_ || ctx->Done(); });
    woken_ = false;
    return !ctx->Done();
  };
  step(ctx);
  auto next = base::Clock::now() + opts_.Interval;
  for (;;) {
    if (!waitTurn(next)) break;
    step(ctx);
    // Like a ticker: keep the period, but never queue up ticks missed by a slow poll. A poll
    // made on a wake-up leaves the schedule as it was.
    if (auto now = base::Clock::now(); now >= next) next = base::NextTick(next, opts_.Interval, now);
  }
  ctx->RemoveOnDone(reg);
  base::LogLine("worker: stopped");
}

void Worker::watchLoop(base::ContextPtr ctx) {
  while (!ctx->Done()) {
    try {
      watch_->Poll(ctx);
    } catch (...) {
      base::Log("worker: pull request: {}", base::CaughtText());
    }
    (void)ctx->SleepFor(watch_->Period());
  }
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
  auto tasks = opts_.Store->ListTasks(ctx, filter);
  if (!tasks) return base::Err("{}: {}", ErrPoll, tasks.error());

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
      base::Defer release([this, id, &done] {
        {
          std::lock_guard lk2(runsMu_);
          inFlight_.erase(id);
          runsCv_.notify_all();
        }
        sem_.Put();
        done->store(true);
        // An approved task may be waiting for this slot; with a long timed poll (a team's) it
        // would otherwise wait for the next tick.
        Wake();
      });
      try {
        if (auto err = run_->runTask(ctx, std::move(task))) base::Log("worker: task {}: {}", id, err);
      } catch (...) {
        base::Log("worker: task {}: run thread failed: {}", id, base::CaughtText());
      }
    });
    runs_.push_back(RunThread{std::move(th), done});
  }
  return {};
}

}  // namespace corvantis::worker
