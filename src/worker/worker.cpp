// The poll loop, the run slots and the heartbeat of the claims held.
#include "worker/worker.h"

#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "base/defer.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/ticker.h"

namespace corvantis::worker {

namespace {

storage::WorkerInfo selfOf(const Options& o) {
  storage::WorkerInfo w;
  w.Name = o.Name;
  w.Host = HostName();
  w.Pid = getpid();
  w.Slots = o.TakesTasks ? o.MaxJobs : 0;
  // The start time tells a restarted process from its predecessor with the same pid.
  w.Owner = base::Format("{}@{}:{}:{}", w.Name, w.Host, w.Pid, storage::NowMillis());
  return w;
}

std::chrono::milliseconds leaseOf(const Options& o) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(o.Lease);
}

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

Worker::Worker(worker::Options o) : opts_(withDefaults(std::move(o))), deps_(opts_), self_(selfOf(opts_)) {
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
    if (!held_.empty() && grace > std::chrono::nanoseconds::zero()) {
      base::Log("worker: остановка — жду задачи ({}) до {}", held_.size(), base::FormatDuration(grace));
      runsCv_.wait_for(lk, grace, [&] { return held_.empty(); });
    }
  }
  finishCancel_();
  reapRuns(true);
  if (heartbeatCancel_) heartbeatCancel_();
  if (heartbeatThread_.joinable()) {
    heartbeatThread_.join();
    // Gone from "/status": a worker that stopped runs nothing.
    auto [c, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    if (auto e = opts_.Store->DeleteWorker(c, self_.Owner)) base::Log("worker: {}", e);
    cancel();
  }
}

void Worker::Start(const base::ContextPtr& ctx) {
  sem_.Reset(opts_.MaxJobs);
  auto [wctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  auto [hctx, hcancel] = base::WithCancel(base::Background());
  heartbeatCancel_ = hcancel;
  heartbeatThread_ = std::thread([this, c = hctx] { heartbeatLoop(c); });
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
  // A failing poll is told once, and its recovery: the next tick simply polls again. One that
  // throws is caught too, as it would otherwise end the process.
  auto step = [this](const base::ContextPtr& c) {
    try {
      base::Error err = pollAndDispatch(c);
      if (!c->Done()) storeTrouble(pollFailing_, err, "опрос очереди");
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

void Worker::storeTrouble(std::atomic<bool>& failing, const base::Error& err, const char* what) {
  if (err) {
    if (!failing.exchange(true)) base::Log("worker: {}: {} (повторяю, пока не пройдёт)", what, err);
  } else if (failing.exchange(false)) {
    base::Log("worker: {}: снова работает", what);
  }
}

void Worker::heartbeatLoop(base::ContextPtr ctx) {
  const auto period = std::max<std::chrono::nanoseconds>(opts_.Lease / 3, std::chrono::milliseconds(1));
  do {
    try {
      heartbeat(ctx);
    } catch (...) {
      base::Log("worker: heartbeat failed: {}", base::CaughtText());
    }
  } while (ctx->SleepFor(period));
}

void Worker::heartbeat(const base::ContextPtr& ctx) {
  std::vector<std::shared_ptr<RunLease>> held;
  {
    std::lock_guard lk(runsMu_);
    held = held_;
  }
  base::Error trouble;
  for (const auto& h : held) {
    if (h->Lost() || h->Leaving()) continue;
    storage::Lease l = h->Lease();
    base::Error err = opts_.Store->RenewLease(ctx, l, leaseOf(opts_));
    // The run's own final write may land between the check above and the renewal.
    if (base::Is(err, storage::ErrLeaseLost) && h->Leaving()) continue;
    if (base::Is(err, storage::ErrLeaseLost)) {
      base::Log("worker: task {}: аренда потеряна — задачу взял другой обработчик, прогон здесь остановлен", l.TaskID);
      h->Lose();
    } else if (err && !ctx->Done()) {
      trouble = err;
    }
  }
  storage::WorkerInfo me = self_;
  me.Running = static_cast<int>(held.size());
  me.SeenAtMs = storage::NowMillis();
  if (auto err = opts_.Store->PutWorker(ctx, me); err && !trouble) trouble = err;
  if (!ctx->Done()) storeTrouble(renewFailing_, trouble, "продление аренды");
  // A dead worker announces nothing, and a team's timed poll is a minute apart: looking for a
  // run out lease at each beat keeps a takeover within the lease plus one beat.
  if (opts_.TakesTasks && sem_.Free() > 0) {
    auto expired = opts_.Store->ExpiredClaims(ctx, 1);
    if (expired && !expired->empty()) Wake();
  }
}

base::Error Worker::takeOverExpired(const base::ContextPtr& ctx, int limit) {
  auto expired = opts_.Store->ExpiredClaims(ctx, limit);
  if (!expired) return expired.error();
  const storage::SQLiteTime at = storage::Now();
  for (auto& c : *expired) {
    base::Log("worker: task {}: аренда {} (попытка {}) истекла — беру задачу", c.Task.ID, c.Lease.Owner, c.Lease.Attempt);
    resumeOne(ctx, std::move(c.Task), at, &c.Lease);
  }
  return {};
}

base::Error Worker::pollAndDispatch(const base::ContextPtr& ctx) {
  reapRuns(false);
  if (!opts_.TakesTasks) return {};
  int free = sem_.Free();
  if (free <= 0) return {};
  // Runs whose worker stopped renewing go back to the queue (or end, cut too often) first.
  if (auto err = takeOverExpired(ctx, free)) return base::Err("{}: {}", ErrPoll, err);
  for (int i = 0; i < free; ++i) {
    if (!sem_.Take(ctx)) return ctx->Err();
    auto claim = opts_.Store->ClaimTask(ctx, self_.Owner, leaseOf(opts_));
    if (!claim || !*claim) {
      sem_.Put();
      if (!claim) return base::Err("{}: {}", ErrPoll, claim.error());
      return {};
    }
    startRun(ctx, std::move(**claim));
  }
  return {};
}

void Worker::startRun(const base::ContextPtr& ctx, storage::Claim claim) {
  auto [rctx, rcancel] = base::WithCancel(ctx);
  auto lease = std::make_shared<RunLease>(claim.Lease, rcancel);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(runsMu_);
  held_.push_back(lease);
  std::thread th([this, rctx, rcancel, lease, task = std::move(claim.Task), done]() mutable {
    const int64_t id = task.ID;
    // The slot is given back however the run ends.
    base::Defer release([&] {
      {
        std::lock_guard lk2(runsMu_);
        std::erase(held_, lease);
        runsCv_.notify_all();
      }
      rcancel();
      sem_.Put();
      done->store(true);
      // An approved task may be waiting for this slot; with a long timed poll (a team's) it
      // would otherwise wait for the next tick.
      Wake();
    });
    try {
      if (auto err = run_->runTask(rctx, std::move(task), lease)) base::Log("worker: task {}: {}", id, err);
    } catch (...) {
      base::Log("worker: task {}: run thread failed: {}", id, base::CaughtText());
    }
  });
  runs_.push_back(RunThread{std::move(th), done});
}

}  // namespace corvantis::worker
