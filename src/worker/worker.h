#pragma once
// The worker carries approved tasks to their end: it polls the store, runs each task on its own
// thread within a bounded number of run slots, and lets the dev and reviewer agents work on a
// task branch that is pushed once the review passes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events/event.h"
#include "events/store.h"
#include "model/status.h"
#include "opencode/live.h"
#include "opencode/runner.h"
#include "storage/storage.h"
#include "worker/errors.h"
#include "worker/prompt.h"
#include "worker/review.h"

namespace corvantis::worker {

// Delivers a text to the chat user named by chatID; taskID is informational.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual base::Error Notify(const base::ContextPtr& ctx, int64_t taskID, const std::string& chatID,
                                           const std::string& text) = 0;
};

using PollTaskFunc = std::function<base::Error(const base::ContextPtr&)>;

// Branch of a task: "feat/" and the trimmed tag, or "feat/main" for an empty tag.
std::string taskBranch(const std::string& taskTag);

// A repository name is a relative path of non-empty parts other than "." and "..".
[[nodiscard]] base::Error validateRepoName(const std::string& name);

class Worker {
 public:
  // Set before Start and only read afterwards.
  std::shared_ptr<events::Store> Store;  // publishes what it commits
  std::shared_ptr<opencode::OpenCodeRunner> Runner;
  std::string Worktree;  // root of every clone and working directory of every agent run
  std::string Agent;     // agent of the development run; "" means "dev"
  std::chrono::nanoseconds Interval{0};  // poll period; <= 0 means 5 s
  int MaxJobs = 0;                       // run slots; <= 0 means 2
  std::string GitBaseURL;
  std::string GitToken;  // bearer token for the git host; may be empty
  // A clone, fetch or push fails once it moves fewer than GitLowSpeedLimit bytes per second for
  // GitLowSpeedTime (whole seconds), so a stalled remote cannot hold a run slot and its
  // repositories for ever. A limit <= 0 turns the check off.
  int GitLowSpeedLimit = 1000;
  std::chrono::seconds GitLowSpeedTime{60};
  std::shared_ptr<opencode::LiveRegistry> Live;
  std::shared_ptr<Notifier> Notify;
  std::shared_ptr<events::Publisher> Events;
  PollTaskFunc pollFn;  // the poll step; empty means pollAndDispatch

  Worker();
  // Shutdown with no grace: the poll thread and every run thread are joined (their git commands
  // and agent runs end with the context).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Fills in defaults, makes the run slots and starts the poll loop (first poll at once).
  void Start(const base::ContextPtr& ctx);
  void Stop();
  // Blocks until every run thread started so far has ended.
  void WaitRuns();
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
  // error; a task that cannot be taken up is logged and left as it is.
  [[nodiscard]] base::Error ResumeInterrupted(const base::ContextPtr& ctx);
  static constexpr int kMaxCutsInRow = 3;

  // One poll: lists approved tasks up to the number of free slots and starts a run for each.
  [[nodiscard]] base::Error pollAndDispatch(const base::ContextPtr& ctx);

  // The context of an agent run for the task: carries the live registry binding when set.
  base::ContextPtr runCtx(const base::ContextPtr& ctx, int64_t taskID) const;
  // Stores the new status (the store checks the transition) and publishes TaskStatusChanged.
  [[nodiscard]] base::Error setStatus(const base::ContextPtr& ctx, storage::Task& task, const model::Status& status);
  void publish(events::Event ev) const;
  void notify(const base::ContextPtr& ctx, const storage::Task& task, const std::string& text) const;
  void notifyStatus(const base::ContextPtr& ctx, const storage::Task& task, const model::Status& status) const;
  void notifyHandoff(const base::ContextPtr& ctx, const storage::Task& task, const std::string& from,
                     const std::string& to, int iteration) const;

  // The run of one task; ordinary outcomes (success, failed, timeout) are no error.
  [[nodiscard]] base::Error runTask(const base::ContextPtr& ctx, storage::Task task);
  struct ReviewOutcome {
    std::optional<reviewVerdict> verdict;
    std::string output;
    int64_t traceID = 0;
    base::Error err;
  };
  // One reviewer run, and a second one only when the first gave no readable verdict. The prompt
  // is lent to the trace row while it is written and is back as it was on return.
  ReviewOutcome reviewWithRetry(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                                std::string& prompt);
  ReviewOutcome runReviewer(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                            std::string& prompt);
  void failTask(const base::ContextPtr& ctx, storage::Task& task);
  void finalizeTrace(const base::ContextPtr& ctx, int64_t traceID, const model::TraceStatus& status,
                     const std::string& output) const;

  // Repositories and branches.
  std::string repoDirOf(const std::string& name) const;
  [[nodiscard]] base::Error prepareRepos(const base::ContextPtr& ctx, const std::vector<std::string>& names);
  [[nodiscard]] base::Error clone(const base::ContextPtr& ctx, const std::string& name);
  [[nodiscard]] base::Error ensureBranch(const base::ContextPtr& ctx, const std::string& dir, const std::string& branch);
  // For a resumed run: like ensureBranch, but a task branch the remote already has is taken up
  // as it is (the work pushed before the cut stays the base); otherwise cut from origin/main.
  [[nodiscard]] base::Error takeUpBranch(const base::ContextPtr& ctx, const std::string& dir,
                                         const std::string& branch, bool* fromRemote = nullptr);
  [[nodiscard]] base::Result<std::string> branchDiffAll(const base::ContextPtr& ctx, const std::vector<std::string>& names,
                                                        const std::string& branch);
  [[nodiscard]] base::Error pushBranch(const base::ContextPtr& ctx, const std::string& dir, const std::string& branch);
  [[nodiscard]] base::Error pushBranches(const base::ContextPtr& ctx, const std::vector<std::string>& names,
                                         const std::string& branch);
  // Runs git in dir ("" = our current directory); output is stdout and stderr in the order
  // written. Commands that talk to the remote (clone, fetch, push) get the token through the
  // environment, never through the argument list.
  [[nodiscard]] base::Error git(const base::ContextPtr& ctx, const std::string& dir,
                                const std::vector<std::string>& args, std::string* output = nullptr) const;

  // Post-mortem of a failed or timed-out run.
  void postMortemAfter(const base::ContextPtr& ctx, const storage::Task& task, const base::Error& runErr);
  void postMortem(const base::ContextPtr& ctx, const storage::Task& task);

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

  // Repositories held by runs: a run holds every repository it names from preparation to push,
  // so runs sharing a repository never work in its directory at the same time.
  class RepoLocks {
   public:
    // Takes every name (in sorted order, so two runs never deadlock); fails when ctx ends while
    // waiting, holding nothing then.
    [[nodiscard]] base::Error Acquire(const base::ContextPtr& ctx, int64_t taskID, std::vector<std::string> names);
    void Release(int64_t taskID);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, int64_t> owner_;
  };

  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  [[nodiscard]] base::Error runSteps(const base::ContextPtr& ctx, storage::Task& task);
  void resumeOne(const base::ContextPtr& ctx, storage::Task task, const storage::SQLiteTime& at);
  // Whether the task's run is a resumed one (taken up after a cut); false when unknown.
  bool isResumedRun(const base::ContextPtr& ctx, int64_t taskID) const;
  void pollLoop(base::ContextPtr ctx);
  void reapRuns(bool all);

  Slots sem_;
  RepoLocks repoLocks_;
  base::CancelFunc cancel_;
  // Ends only when a shutdown's grace is over: a push under way and the storing of its outcome
  // run under it, so a stop does not cut them off halfway.
  base::ContextPtr finishCtx_;
  base::CancelFunc finishCancel_;
  std::thread pollThread_;
  std::mutex runsMu_;
  std::condition_variable runsCv_;  // signalled when a run leaves inFlight_
  std::vector<RunThread> runs_;
  std::set<int64_t> inFlight_;  // tasks whose run has not returned yet (guarded by runsMu_)
};

// The sessions block of the post-mortem prompt, from the dev and reviewer traces and the
// transcripts that could be read (keyed by session id).
std::string postMortemsText(const std::vector<storage::Trace>& traces,
                            const std::map<std::string, std::string>& transcripts);

}  // namespace corvantis::worker
