#pragma once
// The worker carries approved tasks to their end: it claims them from the store (which may be
// shared with the workers of other processes) and runs each (see TaskRun) on its own thread
// within a bounded number of run slots, renewing the lease of every claim it holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"
#include "worker/deps.h"
#include "worker/errors.h"
#include "worker/notifier.h"
#include "worker/options.h"
#include "worker/review_watch.h"
#include "worker/task_run.h"

namespace corvantis::worker {

class Worker {
 public:
  explicit Worker(worker::Options o);
  // Shutdown with no grace: the poll thread and every run thread are joined (their git commands
  // and agent runs end with the context).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Makes the run slots and starts the poll loop (first poll at once) and the heartbeat.
  void Start(const base::ContextPtr& ctx);
  void Stop();
  // Polls now rather than at the next tick: a task may have become approved. Safe from any
  // thread, at any time (before Start it only makes the first poll's wait shorter); the timed
  // poll stays as the net for wake-ups that never come.
  void Wake();
  // The stop of the program: no new runs, the running ones are cancelled and given up to grace
  // to finish what they are in the middle of (a store write, a push); whatever is left then is
  // ended too, and every thread is joined. A run cut by the stop leaves its task as stored and
  // tells nobody. Call it on a thread other than the worker's own.
  void Shutdown(std::chrono::nanoseconds grace);

  // At start, before Start: every task still stored "running" was cut off by the end of an
  // earlier process (no run of this one can own it yet). Each goes back to "approved" to run
  // again, its traces of the cut run closed "failed", and its owner is told. A cut the program
  // chose (its own stop) is free; cuts it did not see coming are counted, and the
  // kMaxCutsInRow-th in a row ends the task "failed" instead. Only a failing task list is an
  // error; a task that cannot be taken up is logged and left as it is. On a store shared with
  // other processes only runs whose lease ran out count as cut (the others are alive), and a
  // worker without slots takes none up.
  [[nodiscard]] base::Error ResumeInterrupted(const base::ContextPtr& ctx);
  static constexpr int kMaxCutsInRow = 3;

 private:
  // Counting slots: one free slot per token.
  class Slots {
   public:
    void Reset(int n);
    int Free() const;
    // Takes a slot; false when ctx ended first.
    bool Take(const base::ContextPtr& ctx);
    void Put();

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int free_ = 0;
  };

  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // expired: the claim of another worker (or an earlier run of this one) whose lease ran out,
  // taken over only while it still is the task's.
  void resumeOne(const base::ContextPtr& ctx, storage::Task task, const storage::SQLiteTime& at,
                 const storage::Lease* expired = nullptr);
  // Takes up at most limit runs whose lease ran out; an error only when they cannot be listed.
  [[nodiscard]] base::Error takeOverExpired(const base::ContextPtr& ctx, int limit);
  void pollLoop(base::ContextPtr ctx);
  // Renews the lease of every run held, every third of the lease, and reports this worker.
  void heartbeatLoop(base::ContextPtr ctx);
  void heartbeat(const base::ContextPtr& ctx);
  // Logs the first failure of a kind of store work and its recovery, not every repeat.
  void storeTrouble(std::atomic<bool>& failing, const base::Error& err, const char* what);
  void startRun(const base::ContextPtr& ctx, storage::Claim claim);
  // Reads the watched pull requests every ForgePoll until ctx ends.
  void watchLoop(base::ContextPtr ctx);
  // One poll: takes over runs whose lease ran out, then claims approved tasks up to the number
  // of free slots and starts a run for each.
  [[nodiscard]] base::Error pollAndDispatch(const base::ContextPtr& ctx);
  void reapRuns(bool all);

  const worker::Options opts_;
  const Deps deps_;
  // This process's worker as its claims name it: name@host:pid:start.
  const storage::WorkerInfo self_;
  // Ends only when a shutdown's grace is over (see TaskRun).
  base::ContextPtr finishCtx_;
  base::CancelFunc finishCancel_;
  std::unique_ptr<TaskRun> run_;
  Slots sem_;
  base::CancelFunc cancel_;
  std::thread pollThread_;
  base::CancelFunc heartbeatCancel_;  // the heartbeat outlives the runs of a shutdown's grace
  std::thread heartbeatThread_;
  std::atomic<bool> pollFailing_{false};
  std::atomic<bool> renewFailing_{false};
  std::unique_ptr<ReviewWatch> watch_;
  std::thread watchThread_;
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ = false;  // guarded by wakeMu_
  std::mutex runsMu_;
  std::condition_variable runsCv_;  // signalled when a run leaves held_
  std::vector<RunThread> runs_;
  std::vector<std::shared_ptr<RunLease>> held_;  // runs that have not returned yet (guarded by runsMu_)
};

}  // namespace corvantis::worker
