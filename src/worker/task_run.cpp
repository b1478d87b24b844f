// The run of one task: claim, repositories and branch, dev and review rounds, push.
#include "worker/task_run.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "opencode/extract.h"
#include "worker/errors.h"
#include "worker/prompt.h"
#include "worker/text_util.h"

namespace corvantis::worker {

namespace {

constexpr int kMaxDevRuns = 3;
constexpr size_t kLogTail = 2000;

}  // namespace

TaskRun::TaskRun(const Options& o, base::ContextPtr finish)
    : deps_(o), git_(o), postMortem_(deps_), agent_(withDefaults(o).Agent), finish_(std::move(finish)) {}

base::Error TaskRun::RepoLocks::Acquire(const base::ContextPtr& ctx, int64_t taskID, std::vector<std::string> names) {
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
        base::Log("worker: task {}: ждёт репозиторий {} (занят задачей #{})", taskID, name, it->second);
        cv_.wait(lk, [&] { return !owner_.contains(name) || ctx->Done(); });
      }
      if (ctx->Done()) {
        result = base::Err("ожидание репозитория {}: {}", name, ctx->Err());
        break;
      }
      owner_[name] = taskID;
    }
  }
  ctx->RemoveOnDone(reg);
  if (result) Release(taskID);
  return result;
}

void TaskRun::RepoLocks::Release(int64_t taskID) {
  std::lock_guard lk(mu_);
  std::erase_if(owner_, [&](const auto& kv) { return kv.second == taskID; });
  cv_.notify_all();
}

base::Error TaskRun::runTask(const base::ContextPtr& ctx, storage::Task task) {
  base::Error err;
  try {
    err = runSteps(ctx, task);
  } catch (...) {
    err = base::Err("{}: {}", ErrRunAborted, base::CaughtText());
    // A claimed task must not stay "running" for ever; one not yet claimed stays as stored.
    if (task.Status == model::StatusRunning) {
      try {
        failTask(ctx, task);
      } catch (...) {
        base::Log("worker: task {}: set failed: {}", task.ID, base::CaughtText());
      }
    }
  }
  // Claimed: the run got past "approved" (in memory; the store may not have taken a later status).
  const bool claimed = task.Status != model::StatusApproved;
  if (ctx->Done() && task.Status != model::StatusSuccess) {
    // A stop cut the run short: the task stays as stored, nobody is told, no post-mortem. The
    // stop is recorded, so the next start takes the task up again without counting this cut.
    // The run's context has ended; this one write must still be made.
    base::Log("worker: task {}: прервана остановкой программы{}", task.ID,
              err ? base::Format(" ({})", err) : std::string());
    if (claimed) {
      if (auto marked = deps_.Store->MarkCleanStop(base::Background(), task.ID); !marked) {
        base::Log("worker: task {}: отметка остановки: {}", task.ID, marked.error());
      }
    }
    return {};
  }
  if (claimed) {
    // The run ended on its own: a later cut counts from zero, and a later run is a plain one.
    if (auto e = deps_.Store->EndRunCuts(base::Background(), task.ID)) base::Log("worker: task {}: {}", task.ID, e);
  }
  try {
    postMortem_.postMortemAfter(ctx, task, err);
  } catch (...) {
    base::Log("worker: task {}: постмортем failed: {}", task.ID, base::CaughtText());
  }
  return err;
}

base::Error TaskRun::runSteps(const base::ContextPtr& ctx, storage::Task& task) {
  if (task.Status != model::StatusApproved) {
    return base::Err("{}: task {} status={}", ErrLaunch, task.ID, base::Quote(task.Status));
  }
  std::vector<std::string> repos = task.EffectiveRepos();
  if (repos.empty()) return base::Err("{}: task {}: {}", ErrLaunch, task.ID, ErrNoRepos.Message());
  for (const auto& name : repos) {
    if (auto err = validateRepoName(name)) {
      return base::Err("{}: task {} repo {}: {}", ErrLaunch, task.ID, base::Quote(name), err);
    }
  }

  if (auto err = setStatus(ctx, task, model::StatusRunning)) return base::Err("{}: set running: {}", ErrUpdate, err.Message());
  notifyStatus(ctx, task, model::StatusRunning);

  // Hold the task's repositories until the push: a run sharing one waits here.
  if (auto err = repoLocks_.Acquire(ctx, task.ID, repos)) {
    failTask(ctx, task);
    return base::Err("{}: {}", ErrCloneFailed, err.Message());
  }
  struct Held {
    RepoLocks& locks;
    int64_t id;
    ~Held() { locks.Release(id); }
  } held{repoLocks_, task.ID};

  if (auto err = git_.prepareRepos(ctx, repos)) {
    failTask(ctx, task);
    return base::Err("{}: {}", ErrCloneFailed, err.Message());
  }
  const std::string branch = taskBranch(task.TaskTag);
  // A run taken up after a cut builds on what the cut run pushed; any other keeps cutting the
  // branch afresh from the remote main line.
  const bool resumed = isResumedRun(ctx, task.ID);
  for (const auto& name : repos) {
    base::Error err;
    if (resumed) {
      bool fromRemote = false;
      err = git_.takeUpBranch(ctx, git_.repoDirOf(name), branch, &fromRemote);
      if (!err && fromRemote) {
        base::Log("worker: task {}: {}: ветка {} уже на remote — продолжаю с неё", task.ID, name, branch);
      }
    } else {
      err = git_.ensureBranch(ctx, git_.repoDirOf(name), branch);
    }
    if (err) {
      failTask(ctx, task);
      return base::Err("{}: create branch {} in {}: {}", ErrCloneFailed, branch, name, err.Message());
    }
  }

  int iteration = 0;
  std::vector<std::string> comments;
  for (;;) {
    std::vector<std::string> feedback;
    if (std::string fb = reviewFeedbackText(branch, comments); !fb.empty()) feedback.push_back(std::move(fb));

    auto prompt = RenderDevPrompt(task.Title, task.Goal, repos, task.Why, task.AC, task.Steps, feedback, branch);
    if (!prompt) {
      failTask(ctx, task);
      return base::Err("{}: render prompt: {}", ErrTrace, prompt.error().Message());
    }
    auto dev = deps_.runTraced(ctx, task.ID, agent_, *prompt, deps_.Worktree);
    if (dev.appendErr) {
      failTask(ctx, task);
      return base::Err("{}: create: {}", ErrTrace, dev.appendErr.Message());
    }
    const auto& res = dev.res;
    if (!res) {
      failTask(ctx, task);
      deps_.finalizeTrace(ctx, dev.traceID, model::TraceFailed, res.error().Message());
      return base::Err("{}: spawn: {}", ErrLaunch, res.error().Message());
    }
    base::Log("worker: task {}: dev вердикт (хвост): {}", task.ID, cutTail(res->Stdout, kLogTail));

    if (res->RC != 0) {
      const char* status = res->RC == -1 ? model::StatusTimeout : model::StatusFailed;
      if (auto err = setStatus(ctx, task, status)) {
        return base::Err("{}: set {}: {}", ErrUpdate, task.Status, err.Message());
      }
      notifyStatus(ctx, task, status);
      deps_.finalizeTrace(ctx, dev.traceID, res->RC == -1 ? model::TraceTimeout : model::TraceFailed, res->Stdout);
      return {};
    }
    deps_.finalizeTrace(ctx, dev.traceID, model::TraceSuccess, res->Stdout);
    ++iteration;
    notifyHandoff(ctx, task, "dev", "reviewer", iteration);

    auto diff = git_.branchDiffAll(ctx, repos, branch);
    if (!diff) {
      failTask(ctx, task);
      return base::Err("{}: {}", ErrReviewDiff, diff.error().Message());
    }
    auto reviewPrompt = RenderReviewPrompt(branch, task.AC, std::move(*diff));
    if (!reviewPrompt) {
      failTask(ctx, task);
      return base::Err("{}: render review prompt: {}", ErrReviewTrace, reviewPrompt.error().Message());
    }
    ReviewOutcome review = reviewWithRetry(ctx, task.ID, deps_.Worktree, *reviewPrompt);
    if (review.err) {
      failTask(ctx, task);
      return review.err;
    }

    if (!review.verdict) {
      if (auto err = setStatus(ctx, task, model::StatusFailed)) {
        return base::Err("{}: set {}: {}", ErrUpdate, task.Status, err.Message());
      }
      notifyStatus(ctx, task, model::StatusFailed);
      deps_.finalizeTrace(ctx, review.traceID, model::TraceFailed,
                          review.output + "\n" + "reviewer вернул невалидный/пустой вердикт (даже после повтора).");
      return {};
    }
    if (!review.verdict->Passed) {
      if (iteration < kMaxDevRuns) {
        deps_.notify(ctx, task, base::Format("Задача #{}: reviewer → dev на доработку (итерация {})", task.ID, iteration));
        // Only the comments go back: they say where and how to fix.
        comments = review.verdict->Comments;
        continue;
      }
      if (auto err = setStatus(ctx, task, model::StatusFailed)) {
        return base::Err("{}: set {}: {}", ErrUpdate, task.Status, err.Message());
      }
      deps_.notify(ctx, task, base::Format("Задача #{}: failed — ревью не пройдено за {} итераций", task.ID, kMaxDevRuns));
      std::string out = review.output + "\n" + base::Format("Ревью не пройдено за {} итераций.", kMaxDevRuns);
      if (auto err = deps_.Store->UpdateTraceOutput(ctx, review.traceID, out)) {
        base::Log("worker: task {}: update review trace: {}", task.ID, err);
      }
      return {};
    }

    if (ctx->Done()) return ctx->Err();
    // A push under way is finished, and its outcome stored and told, even if a stop comes
    // meanwhile: the stop gives it a grace period (finish_).
    if (auto err = git_.pushBranches(finish_, repos, branch)) {
      failTask(ctx, task);
      return err;
    }
    if (auto err = setStatus(finish_, task, model::StatusSuccess)) {
      return base::Err("{}: set {}: {}", ErrUpdate, task.Status, err.Message());
    }
    notifyStatus(finish_, task, model::StatusSuccess);
    return {};
  }
}

TaskRun::ReviewOutcome TaskRun::reviewWithRetry(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                                                std::string& prompt) const {
  ReviewOutcome first = runReviewer(ctx, taskID, dir, prompt);
  if (first.err || first.verdict) return first;
  return runReviewer(ctx, taskID, dir, prompt);
}

TaskRun::ReviewOutcome TaskRun::runReviewer(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                                            std::string& prompt) const {
  ReviewOutcome out;
  auto run = deps_.runTraced(ctx, taskID, "reviewer", prompt, dir);
  if (run.appendErr) {
    out.err = base::Err("{}: {}", ErrReviewTrace, run.appendErr.Message());
    return out;
  }
  out.traceID = run.traceID;
  const auto& res = run.res;
  if (!res) {
    deps_.finalizeTrace(ctx, out.traceID, model::TraceFailed, res.error().Message());
    out.err = base::Err("{}: {}", ErrReviewerSpawn, res.error().Message());
    return out;
  }
  out.output = res->Stdout;
  if (res->RC == 0) {
    // An answer that does not decode is no verdict; the caller may ask once more.
    if (auto v = parseReviewVerdict(opencode::ExtractVerdict(out.output))) out.verdict = std::move(*v);
  }
  bool passed = out.verdict && out.verdict->Passed;
  deps_.finalizeTrace(ctx, out.traceID, passed ? model::TraceSuccess : model::TraceFailed, out.output);
  if (out.verdict) base::Log("reviewer: вердикт: {}", formatReviewVerdict(*out.verdict));
  return out;
}

void TaskRun::failTask(const base::ContextPtr& ctx, storage::Task& task) const {
  if (ctx->Done()) return;  // cut by a stop: the task stays as stored
  if (auto err = setStatus(ctx, task, model::StatusFailed)) {
    base::Log("worker: task {}: set failed: {}", task.ID, err);
  }
  notifyStatus(ctx, task, model::StatusFailed);
}

base::Error TaskRun::setStatus(const base::ContextPtr& ctx, storage::Task& task, const model::Status& status) const {
  model::Status old = task.Status;
  task.Status = status;
  if (auto err = deps_.Store->UpdateTask(ctx, task)) return err;
  deps_.publish(events::TaskStatusChanged{task.ID, old, status});
  return {};
}

void TaskRun::notifyStatus(const base::ContextPtr& ctx, const storage::Task& task, const model::Status& status) const {
  deps_.notify(ctx, task, base::Format("Задача #{}: {}", task.ID, status));
}

void TaskRun::notifyHandoff(const base::ContextPtr& ctx, const storage::Task& task, const std::string& from,
                            const std::string& to, int iteration) const {
  deps_.notify(ctx, task, base::Format("Задача #{}: {} → {} (итерация {})", task.ID, from, to, iteration));
}

bool TaskRun::isResumedRun(const base::ContextPtr& ctx, int64_t taskID) const {
  auto cuts = deps_.Store->GetRunCuts(ctx, taskID);
  if (!cuts) {
    // Unknown: taking up a remote branch that exists is never wrong, but cutting a new one over
    // pushed work would fail the push; so an unreadable record counts as resumed.
    base::Log("worker: task {}: {}", taskID, cuts.error());
    return true;
  }
  return cuts->Resumed;
}

}  // namespace corvantis::worker
