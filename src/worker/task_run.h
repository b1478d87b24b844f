#pragma once
// One run of one task, top to bottom: claim it, prepare its repositories and branch, let the
// dev agent work and the reviewer judge the branch's diff (up to three rounds), push the branch
// and tell the owner; a failed or timed-out run ends with a post-mortem.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/criteria.h"
#include "model/status.h"
#include "storage/models.h"
#include "worker/checks.h"
#include "worker/deps.h"
#include "worker/gitops.h"
#include "worker/options.h"
#include "worker/postmortem.h"
#include "worker/pull_requests.h"
#include "worker/review.h"

namespace corvantis::worker {

class TaskRun {
 public:
  // finish outlives a stop of the program by its grace: a push under way and the storing of its
  // outcome run under it, so a stop does not cut them off halfway.
  explicit TaskRun(const Options& o, base::ContextPtr finish = base::Background());
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  // The run of one task; ordinary outcomes (success, failed, timeout) are no error. Runs of
  // different tasks may go on at once: a run holds every repository it names from preparation
  // to push, so runs sharing a repository never work in its directory at the same time.
  [[nodiscard]] base::Error runTask(const base::ContextPtr& ctx, storage::Task task);

 private:
  struct ReviewOutcome {
    std::optional<ReviewVerdict> verdict;
    // Every numbered criterion with the verdict's answer; empty when it answered for none.
    std::vector<model::CriterionVerdict> criteria;
    std::string output;
    int64_t traceID = 0;
    base::Error err;
    std::string overBudget;  // the run's budget stopped the reviewer: why ("$1.20 из $1.00")
  };
  // One reviewer run in dir, and a second one only when the first gave no readable verdict. The
  // prompt is lent to the trace row while it is written and is back as it was on return.
  // criteria are the numbered acceptance criteria the prompt shows; the verdict's answers for
  // them are kept with the reviewer's trace.
  ReviewOutcome reviewWithRetry(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                                std::string& prompt, const std::vector<std::string>& criteria = {}) const;

  // Repositories held by runs.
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

  // What a run carries from phase to phase.
  struct RunState {
    std::vector<std::string> repos;
    std::string branch;
    int iteration = 0;                  // dev runs that ended well so far
    std::vector<std::string> comments;  // of the last failed review: the next dev round's feedback
    std::vector<std::string> criteria;  // the task's acceptance criteria, numbered as the reviewer sees them
    // The last verdict's answer per criterion: those not met go back with the comments, and
    // after a success the owner sees them all.
    std::vector<model::CriterionVerdict> verdictCriteria;
    // The repositories' checks, read from the base once; they run after every dev round.
    std::vector<RepoCheck> checks;
    std::vector<std::string> checksChanged;  // repositories whose branch edits .corvantis.yml
    std::vector<CheckResult> lastChecks;     // of the last round
    std::string checksFeedback;              // a failed check, for the next dev round
    // A follow-up run: the team's comments on the pull requests (the dev prompt's block), and
    // per repository the commit the branch was at before the dev, to list what is new.
    std::string prFeedback;
    std::map<std::string, std::string> startCommits;
  };
  // How a phase ended (defined beside the phases).
  struct Outcome;

  // overBudget tells whether the task's budget stopped the run (no post-mortem follows then).
  [[nodiscard]] base::Error runSteps(const base::ContextPtr& ctx, storage::Task& task, bool& overBudget);
  // The phases of a run, in order; each one's outcome says whether the run goes on.
  Outcome claim(const base::ContextPtr& ctx, storage::Task& task, const RunState& run) const;
  Outcome prepare(const base::ContextPtr& ctx, const storage::Task& task, RunState& run);
  Outcome devRound(const base::ContextPtr& ctx, const storage::Task& task, RunState& run) const;
  // The repositories' checks on what the dev left: all pass (or there are none) → the review;
  // one fails → back to the dev, as a round of the three.
  Outcome checksRound(const base::ContextPtr& ctx, const storage::Task& task, RunState& run) const;
  // Each repository's checks: the configuration's list, else the one in its base's .corvantis.yml.
  [[nodiscard]] base::Error readChecks(const base::ContextPtr& ctx, RunState& run) const;
  Outcome reviewRound(const base::ContextPtr& ctx, const storage::Task& task, RunState& run) const;
  Outcome push(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const;
  // The run reached the task's budget while the agent of traceID worked (why: "$1.20 из $1.00").
  static Outcome budgetStop(const storage::Task& task, int64_t traceID, const std::string& why);
  // The one place an outcome becomes the task's status, the owner's message, the end of its
  // trace and the run's error.
  [[nodiscard]] base::Error report(const base::ContextPtr& ctx, storage::Task& task, const Outcome& out) const;
  // After the report of a success: the pull requests of the pushed branch, and the owner's
  // message about them. Whatever the git host answers, the task stays "success".
  void openPullRequests(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const;
  // After a follow-up run's success: one reply on each request listing the new commits.
  void replyOnPullRequests(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const;

  ReviewOutcome runReviewer(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                            std::string& prompt, const std::vector<std::string>& criteria) const;
  void failTask(const base::ContextPtr& ctx, storage::Task& task) const;
  // Stores the new status (the store checks the transition) and publishes TaskStatusChanged.
  [[nodiscard]] base::Error setStatus(const base::ContextPtr& ctx, storage::Task& task,
                                      const model::Status& status) const;
  void notifyStatus(const base::ContextPtr& ctx, const storage::Task& task, const model::Status& status) const;
  void notifyHandoff(const base::ContextPtr& ctx, const storage::Task& task, const std::string& from,
                     const std::string& to, int iteration) const;
  // Whether the task's run is a resumed one (taken up after a cut); true when unknown.
  bool isResumedRun(const base::ContextPtr& ctx, int64_t taskID) const;

  Deps deps_;
  GitOps git_;
  PostMortem postMortem_;
  PullRequests pullRequests_;
  CheckRunner checkRunner_;
  std::map<std::string, std::vector<config::CheckDef>> repoChecks_;
  base::ContextPtr finish_;
  RepoLocks repoLocks_;
};

}  // namespace corvantis::worker
