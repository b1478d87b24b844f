/*
 * Polls the stored watched pull requests and turns new comments on open ones into at most one
 * follow-up run per task and pass. Poll loads the list, learns the token's account once, groups
 * the requests by task and hands each group to pollTask. That collects fresh comments and the
 * moved "seen" marks, then either starts a run, or stores the marks alone when nothing is fresh or
 * the run limit is reached. Errors are logged and end only the step they hit, leaving the rest to
 * a later pass.
 */
#include "worker/review_watch.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "worker/gitops.h"
#include "worker/prompt.h"

namespace corvantis::worker {

namespace {

// An open request is stored with an empty state; "merged" or "closed" marks one that has ended.
storage::PullRequestWatch watchOf(const std::string& state, const forge::Seen& s) {
  return storage::PullRequestWatch{state, s.review, s.line, s.comment};
}

}  // namespace

// A negative follow-up limit becomes 0, which starts no runs and only notifies the owner.
ReviewWatch::ReviewWatch(const Options& o, std::function<void()> wake)
    : deps_(o), client_(o.Forge), period_(o.ForgePoll), maxRuns_(std::max(0, o.ForgeFollowups)),
      wake_(std::move(wake)) {}

void ReviewWatch::Poll(const base::ContextPtr& ctx) {
  auto watched = deps_.Store->ListWatchedPullRequests(ctx);
  if (!watched) {
    base::Log("worker: pull request: замечания: {}", watched.error());
    return;
  }
  if (watched->empty()) return;
  if (me_.empty()) {
    // Without knowing whose comments are our own, our replies would start runs of their own.
    auto me = client_.Me(ctx);
    if (!me) {
      base::Log("worker: pull request: чей токен: {}", me.error());
      return;
    }
    // Kept for later passes; after a failed lookup it stays empty, so the next Poll asks again.
    me_ = *me;
  }
  // Grouping lets comments from several repositories of one task go into a single run.
  std::map<int64_t, std::vector<storage::PullRequestRecord>> byTask;
  for (auto& w : *watched) byTask[w.TaskID].push_back(std::move(w.PR));
  for (const auto& [id, prs] : byTask) {
    if (ctx->Done()) return;
    pollTask(ctx, id, prs);
  }
}

void ReviewWatch::pollTask(const base::ContextPtr& ctx, int64_t taskID,
                           const std::vector<storage::PullRequestRecord>& prs) {
  std::vector<std::pair<std::string, storage::PullRequestWatch>> seen;  // what moved
  std::vector<PullRequestComment> fresh;
  for (const auto& pr : prs) {
    forge::Seen s{pr.Watch.SeenReview, pr.Watch.SeenLine, pr.Watch.SeenComment};
    auto state = client_.State(ctx, pr.Repo, pr.Number);
    if (!state) {
      base::Log("worker: task {}: pull request {}: {}", taskID, pr.Repo, state.error());
      continue;
    }
    if (*state != forge::PullState::Open) {
      const std::string st = *state == forge::PullState::Merged ? "merged" : "closed";
      // The marks go back as they were loaded, since feedback is not read for an ended request.
      if (auto err = deps_.Store->SetPullRequestWatch(ctx, taskID, pr.Repo, watchOf(st, s))) {
        base::Log("worker: task {}: pull request {}: {}", taskID, pr.Repo, err);
      } else {
        base::Log("worker: task {}: pull request {} {} — замечания больше не читаю", taskID, pr.Repo,
                  st == "merged" ? "влит" : "закрыт");
      }
      continue;
    }
    auto items = client_.ListFeedback(ctx, pr.Repo, pr.Number);
    if (!items) {
      base::Log("worker: task {}: pull request {}: замечания: {}", taskID, pr.Repo, items.error());
      continue;
    }
    // The marks can move with no fresh comment, so they are compared apart from the fresh list.
    const forge::Seen before = s;
    for (const auto& f : forge::NewFeedback(*items, s, me_)) {
      fresh.push_back(PullRequestComment{pr.Repo, f.author, f.path, f.line, f.text});
    }
    if (s != before) seen.emplace_back(pr.Repo, watchOf("", s));
  }
  auto storeSeen = [&] {
    for (const auto& [repo, w] : seen) {
      if (auto err = deps_.Store->SetPullRequestWatch(ctx, taskID, repo, w)) {
        base::Log("worker: task {}: pull request {}: {}", taskID, repo, err);
      }
    }
  };
  if (fresh.empty()) return storeSeen();

  // Returning on an error here or below leaves the marks unstored, so the next poll finds the same
  // comments again.
  auto task = deps_.Store->GetTask(ctx, taskID);
  if (!task) {
    base::Log("worker: task {}: замечания из pull request: {}", taskID, task.error());
    return;
  }
  auto followUp = deps_.Store->GetFollowUp(ctx, taskID);
  if (!followUp) {
    base::Log("worker: task {}: замечания из pull request: {}", taskID, followUp.error());
    return;
  }
  // With a limit of 2, Runs of 0 or 1 starts another run, while 2 only tells the owner.
  if (followUp->Runs >= maxRuns_) {
    // Seen, so the owner is told once per new batch, not at every poll.
    storeSeen();
    base::Log("worker: task {}: замечания из pull request ({}) — предел доработок {} достигнут", taskID, fresh.size(),
              maxRuns_);
    deps_.notify(ctx, *task,
                 base::Format("Задача #{}: в pull request новые замечания, но доработок уже {} из {} "
                              "(git.forge_followups) — разберите их сами",
                              taskID, followUp->Runs, maxRuns_));
    return;
  }
  const std::string pending = pullRequestFeedbackText(taskBranch(task->TaskTag), fresh);
  // What was seen is stored with the status change: a crash between them neither loses nor repeats it.
  if (auto err = deps_.Store->StartFollowUp(ctx, taskID, pending, seen)) {
    base::Log("worker: task {}: замечания из pull request: {}", taskID, err);
    return;
  }
  base::Log("worker: task {}: замечания из pull request ({}) → dev, доработка {} из {}", taskID, fresh.size(),
            followUp->Runs + 1, maxRuns_);
  deps_.publish(events::TaskStatusChanged{taskID, model::StatusSuccess, model::StatusApproved});
  deps_.notify(ctx, *task, base::Format("Задача #{}: замечания из pull request → dev", taskID));
  // Called last, once the new status is stored, so a worker polling at once can find the task.
  if (wake_) wake_();
}

}  // namespace corvantis::worker
