// The run of one task: claim, repositories and branch, dev and review rounds, push.
#include "worker/task_run.h"

#include <algorithm>
#include <set>
#include <optional>

#include "base/defer.h"
#include "base/format.h"
#include "base/log.h"
#include "config/checks.h"
#include "model/checks.h"
#include "opencode/extract.h"
#include "opencode/scope.h"
#include "worker/errors.h"
#include "worker/prompt.h"
#include "worker/text_util.h"

namespace corvantis::worker {

namespace {

constexpr int kMaxDevRuns = 3;

}  // namespace

TaskRun::TaskRun(const Options& o, base::ContextPtr finish)
    : deps_(o), git_(o), postMortem_(deps_), pullRequests_(o.Store, o.Forge),
      checkRunner_(o.Sandbox, o.WithheldEnv, withDefaults(o).CheckTimeout), repoChecks_(o.RepoChecks),
      finish_(std::move(finish)), repoLocks_(o.Store) {}

base::Error TaskRun::RepoLocks::Acquire(const base::ContextPtr& ctx, const storage::Lease& lease,
                                       const std::vector<std::string>& names) {
  // A holder in this process wakes the wait when it lets go; one in another process is seen at
  // the next try.
  constexpr auto kRetry = std::chrono::seconds(1);
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  base::Defer unregister([&] { ctx->RemoveOnDone(reg); });
  std::set<std::string> told;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lk(mu_);
      seen = releases_;
    }
    auto held = store_->LockRepos(ctx, lease, names);
    if (!held && !ctx->Done()) return held.error();
    if (held && !*held) return {};
    const std::string repo = held ? (*held)->Repo : names.front();
    if (held && told.insert(repo).second) {
      base::Log("worker: task {}: ждёт репозиторий {} (занят задачей #{})", lease.TaskID, repo, (*held)->TaskID);
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kRetry, [&] { return releases_ != seen || ctx->Done(); });
    }
    if (ctx->Done()) return base::Err("ожидание репозитория {}: {}", repo, ctx->Err());
  }
}

void TaskRun::RepoLocks::Release(const RunLease& lease) {
  // A run that lost its lease writes nothing more; its holds lapsed with the lease.
  if (!lease.Lost()) {
    if (auto e = store_->UnlockRepos(base::Background(), lease.Lease())) base::Log("worker: task {}: {}", lease.Lease().TaskID, e);
  }
  std::lock_guard lk(mu_);
  ++releases_;
  cv_.notify_all();
}

base::Error TaskRun::runTask(const base::ContextPtr& parent, storage::Task task, std::shared_ptr<RunLease> lease) {
  // The task's agents run on servers of its own, which see its checkouts alone and stop when
  // the run ends.
  std::vector<std::string> checkouts;
  for (const auto& name : task.EffectiveRepos()) checkouts.push_back(git_.repoDirOf(name));
  auto scope = std::make_shared<opencode::TaskScope>(task.ID, std::move(checkouts));
  base::Defer stopServers([&] { scope->StopAll(); });
  const base::ContextPtr ctx = opencode::WithTaskScope(parent, scope, opencode::CheckoutAccess::Read);
  base::Error err;
  bool overBudget = false;
  try {
    err = runSteps(ctx, task, *lease, overBudget);
  } catch (...) {
    err = base::Err("{}: {}", ErrRunAborted, base::CaughtText());
    // A claimed task must not stay "running" for ever.
    if (task.Status == model::StatusRunning) {
      try {
        failTask(ctx, task, *lease);
      } catch (...) {
        base::Log("worker: task {}: set failed: {}", task.ID, base::CaughtText());
      }
    }
  }
  if (lease->Lost()) {
    // Another worker has the task now: whatever this run left is its to take up.
    base::Log("worker: task {}: прогон остановлен — аренда потеряна{}", task.ID,
              err ? base::Format(" ({})", err) : std::string());
    return {};
  }
  if (ctx->Done() && task.Status != model::StatusSuccess) {
    // A stop cut the run short: the task stays as stored, nobody is told, no post-mortem. The
    // stop is recorded, so the next start takes the task up again without counting this cut.
    // The run's context has ended; this one write must still be made.
    base::Log("worker: task {}: прервана остановкой программы{}", task.ID,
              err ? base::Format(" ({})", err) : std::string());
    if (auto marked = deps_.Store->MarkCleanStop(base::Background(), task.ID); !marked) {
      base::Log("worker: task {}: отметка остановки: {}", task.ID, marked.error());
    }
    return {};
  }
  // The run ended on its own: a later cut counts from zero, and a later run is a plain one.
  if (auto e = deps_.Store->EndRunCuts(base::Background(), task.ID)) base::Log("worker: task {}: {}", task.ID, e);
  if (auto e = deps_.Store->EndFollowUp(base::Background(), task.ID)) base::Log("worker: task {}: {}", task.ID, e);
  if (overBudget) {
    // A post-mortem would spend more of what the task was not to spend.
    base::Log("worker: task {}: бюджет задачи исчерпан — без постмортема", task.ID);
    return err;
  }
  try {
    postMortem_.postMortemAfter(ctx, task);
  } catch (...) {
    base::Log("worker: task {}: постмортем failed: {}", task.ID, base::CaughtText());
  }
  return err;
}

struct TaskRun::Outcome {
  enum class Kind {
    Next,      // the next phase follows; after a review, another dev round
    Passed,    // the review passed: the push follows
    BrokeOff,  // after the claim: the task is failed, err is the run's error
    Ended,     // an ordinary end with a final status
    Again,     // back to the dev: another round
  };
  Kind kind = Kind::Next;
  base::Error err;
  model::Status status;  // Ended: the final status
  std::string message;   // Ended: the closing message; empty means the plain status message
  std::string after;     // Ended: one more message after the closing one; empty: none
  // The trace the outcome finishes (0: none). Without a status only its output is replaced and
  // it keeps the status it has.
  int64_t traceID = 0;
  std::optional<model::TraceStatus> traceStatus;
  std::string traceOutput;

  static Outcome next() { return {}; }
  static Outcome passed() { return of(Kind::Passed); }
  static Outcome brokeOff(base::Error err) { return of(Kind::BrokeOff).failing(std::move(err)); }
  static Outcome ended(model::Status st) {
    Outcome o = of(Kind::Ended);
    o.status = std::move(st);
    return o;
  }
  static Outcome of(Kind k) {
    Outcome o;
    o.kind = k;
    return o;
  }
  Outcome& failing(base::Error e) {
    err = std::move(e);
    return *this;
  }
  Outcome& finishing(int64_t id, std::optional<model::TraceStatus> st, std::string output) {
    traceID = id;
    traceStatus = std::move(st);
    traceOutput = std::move(output);
    return *this;
  }
};

base::Error TaskRun::runSteps(const base::ContextPtr& parent, storage::Task& task, RunLease& lease,
                              bool& overBudget) {
  // Every run counts its spending from zero: a retried task gets its whole budget again.
  auto spend = std::make_shared<RunSpend>(deps_.Budget);
  const base::ContextPtr ctx = deps_.Budget.Any() ? WithRunSpend(parent, spend) : parent;
  RunState run;
  run.repos = task.EffectiveRepos();
  run.branch = taskBranch(task.TaskTag);
  run.criteria = numberCriteria(task.AC, task.Steps);
  Outcome out = claim(ctx, task, run);
  if (out.kind == Outcome::Kind::Next) {
    // Comments from the pull requests make this a follow-up run on the pushed branch.
    if (auto fu = deps_.Store->GetFollowUp(ctx, task.ID)) {
      run.prFeedback = fu->Pending;
    } else {
      base::Log("worker: task {}: {}", task.ID, fu.error());
    }
  }
  // Repositories taken by prepare are held until the outcome is reported: a run sharing one
  // waits for the push.
  base::Defer release([&] { repoLocks_.Release(lease); });
  if (out.kind == Outcome::Kind::Next) out = prepare(ctx, task, lease.Lease(), run);
  while (out.kind == Outcome::Kind::Next || out.kind == Outcome::Kind::Again) {
    out = devRound(ctx, task, run);
    if (out.kind == Outcome::Kind::Next) out = checksRound(ctx, task, run);
    if (out.kind == Outcome::Kind::Next) out = reviewRound(ctx, task, run);
    if (out.kind == Outcome::Kind::Passed) out = push(ctx, task, run);
  }
  overBudget = !spend->Exceeded().empty();
  base::Error err = report(ctx, task, out, lease);
  if (!err && task.Status == model::StatusSuccess) {
    openPullRequests(ctx, task, run);
    if (!run.prFeedback.empty()) replyOnPullRequests(ctx, task, run);
  }
  return err;
}

void TaskRun::replyOnPullRequests(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const {
  if (!pullRequests_.Enabled() || ctx->Done()) return;
  auto prs = deps_.Store->GetPullRequests(ctx, task.ID);
  if (!prs) {
    base::Log("worker: task {}: pull request: {}", task.ID, prs.error());
    return;
  }
  for (const auto& pr : *prs) {
    auto start = run.startCommits.find(pr.Repo);
    if (pr.Number == 0 || start == run.startCommits.end()) continue;
    auto commits = git_.commitsSince(ctx, git_.repoDirOf(pr.Repo), start->second);
    if (!commits) {
      base::Log("worker: task {}: pull request {}: коммиты: {}", task.ID, pr.Repo, commits.error());
      continue;
    }
    std::string text = "Учёл замечания: ";
    if (commits->empty()) text += "новых коммитов в этом репозитории нет.";
    for (size_t i = 0; i < commits->size(); ++i) text += (i ? ", " : "") + (*commits)[i];
    if (auto e = pullRequests_.Reply(ctx, pr.Repo, pr.Number, text)) {
      base::Log("worker: task {}: pull request {}: ответ не отправлен: {}", task.ID, pr.Repo, e);
    }
  }
}

void TaskRun::openPullRequests(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const {
  if (!pullRequests_.Enabled() || ctx->Done()) return;
  deps_.notify(ctx, task, pullRequests_.Open(ctx, task, run.iteration));
}

TaskRun::Outcome TaskRun::budgetStop(const storage::Task& task, int64_t traceID, const std::string& why) {
  Outcome out = Outcome::ended(model::StatusFailed);
  out.message = base::Format("Задача #{}: failed — превышен бюджет задачи ({})", task.ID, why);
  return out.finishing(traceID, model::TraceFailed, base::Format("Остановлено: превышен бюджет задачи ({})", why));
}

TaskRun::Outcome TaskRun::claim(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const {
  // The worker's claim made the task "running"; a task that cannot run is failed from there,
  // so that no worker claims it again.
  deps_.publish(events::TaskStatusChanged{task.ID, model::StatusApproved, model::StatusRunning});
  notifyStatus(ctx, task, model::StatusRunning);
  if (run.repos.empty()) {
    return Outcome::brokeOff(base::Err("{}: task {}: {}", ErrLaunch, task.ID, ErrNoRepos));
  }
  for (const auto& name : run.repos) {
    if (auto err = validateRepoName(name)) {
      return Outcome::brokeOff(base::Err("{}: task {} repo {}: {}", ErrLaunch, task.ID, base::Quote(name), err));
    }
  }
  return Outcome::next();
}

TaskRun::Outcome TaskRun::prepare(const base::ContextPtr& ctx, const storage::Task& task, const storage::Lease& lease,
                                  RunState& run) {
  if (auto err = repoLocks_.Acquire(ctx, lease, run.repos)) {
    return Outcome::brokeOff(base::Under(ErrCloneFailed, err));
  }
  if (auto err = git_.prepareRepos(ctx, run.repos)) {
    return Outcome::brokeOff(base::Under(ErrCloneFailed, err));
  }
  // A run taken up after a cut builds on what the cut run pushed, and so does a follow-up run on
  // the pull requests' comments; any other keeps cutting the branch afresh from the remote main line.
  const bool followUp = !run.prFeedback.empty();
  const bool resumed = followUp || isResumedRun(ctx, task.ID);
  for (const auto& name : run.repos) {
    base::Error err;
    if (resumed) {
      bool fromRemote = false;
      err = git_.takeUpBranch(ctx, git_.repoDirOf(name), run.branch, &fromRemote);
      if (!err && fromRemote) {
        base::Log("worker: task {}: {}: ветка {} уже на remote — продолжаю с неё", task.ID, name, run.branch);
      }
    } else {
      err = git_.ensureBranch(ctx, git_.repoDirOf(name), run.branch);
    }
    if (err) {
      return Outcome::brokeOff(
          base::Err("{}: create branch {} in {}: {}", ErrCloneFailed, run.branch, name, err));
    }
    if (followUp) {
      auto head = git_.headCommit(ctx, git_.repoDirOf(name));
      if (!head) return Outcome::brokeOff(base::Err("{}: {}: {}", ErrCloneFailed, name, head.error()));
      run.startCommits[name] = *head;
    }
  }
  // A list that cannot be read fails the task before any agent runs: the owner learns why.
  if (auto err = readChecks(ctx, run)) {
    Outcome out = Outcome::ended(model::StatusFailed).failing(base::Err("{}: {}", ErrChecks, err));
    out.message = base::Format("Задача #{}: failed — проверки: {}", task.ID, err);
    return out;
  }
  return Outcome::next();
}

base::Error TaskRun::readChecks(const base::ContextPtr& ctx, RunState& run) const {
  // Generous for a list of commands, and small enough that memory is never at stake.
  constexpr size_t kMaxChecksFile = 1 << 20;
  for (const auto& name : run.repos) {
    std::vector<config::CheckDef> list;
    if (auto given = repoChecks_.find(name); given != repoChecks_.end()) {
      list = given->second;
    } else {
      const std::string source = name + "/" + std::string(kChecksFile);
      auto text = git_.baseFile(ctx, git_.repoDirOf(name), std::string(kChecksFile), kMaxChecksFile);
      if (!text) return base::Err("{}: {}", source, text.error());
      if (!*text) continue;
      auto parsed = config::ParseChecksFile(**text, source);
      if (!parsed) return parsed.error();
      list = std::move(*parsed);
    }
    for (auto& c : list) run.checks.push_back({name, std::move(c)});
  }
  return {};
}

TaskRun::Outcome TaskRun::devRound(const base::ContextPtr& ctx, const storage::Task& task, RunState& run) const {
  std::vector<std::string> feedback;
  if (!run.prFeedback.empty()) feedback.push_back(run.prFeedback);
  std::vector<model::CriterionVerdict> unmet;
  for (const auto& c : run.verdictCriteria) {
    if (c.Answered && !c.Met) unmet.push_back(c);
  }
  if (std::string fb = reviewFeedbackText(run.branch, run.comments, unmet); !fb.empty()) {
    feedback.push_back(std::move(fb));
  }
  if (!run.checksFeedback.empty()) feedback.push_back(run.checksFeedback);
  std::string prompt =
      RenderDevPrompt(task.Title, task.Goal, run.repos, task.Why, task.AC, task.Steps, feedback, run.branch);
  auto dev = deps_.runTraced(WithCheckoutWrites(ctx), task.ID, deps_.DevAgent, prompt, deps_.Worktree);
  if (dev.appendErr) return Outcome::brokeOff(base::Err("{}: create: {}", ErrTrace, dev.appendErr));
  const auto& res = dev.res;
  if (!res) {
    return Outcome::brokeOff(base::Err("{}: spawn: {}", ErrLaunch, res.error()))
        .finishing(dev.traceID, model::TraceFailed, res.error().Message());
  }
  if (!dev.overBudget.empty()) return budgetStop(task, dev.traceID, dev.overBudget);
  base::Log("worker: task {}: dev вердикт (хвост): {}", task.ID, cutTail(res->Stdout, kLogTail));
  if (res->RC != opencode::RunEnd::Answered) {
    const bool timedOut = res->RC == opencode::RunEnd::Abandoned;
    return Outcome::ended(timedOut ? model::StatusTimeout : model::StatusFailed)
        .finishing(dev.traceID, timedOut ? model::TraceTimeout : model::TraceFailed, res->Stdout);
  }
  deps_.finalizeTrace(ctx, dev.traceID, model::TraceSuccess, res->Stdout);
  ++run.iteration;
  return Outcome::next();
}

TaskRun::Outcome TaskRun::checksRound(const base::ContextPtr& ctx, const storage::Task& task, RunState& run) const {
  if (run.checks.empty()) {
    notifyHandoff(ctx, task, "dev", "reviewer", run.iteration);
    return Outcome::next();
  }
  // Nothing the dev started may still run beside the checks or change what they see.
  StopCheckoutWriters(ctx);
  const WithRepo withRepo = run.repos.size() > 1;
  storage::Trace trace;
  trace.TaskID = task.ID;
  trace.Agent = model::kChecksAgent;
  trace.Prompt = checksTracePrompt(run.checks);
  auto traceID = deps_.Store->AppendTrace(ctx, trace);
  if (!traceID) return Outcome::brokeOff(base::Err("{}: checks: {}", ErrTrace, traceID.error().Message()));
  deps_.publish(events::AgentActivity{task.ID, std::string(model::kChecksAgent), "checks"});
  run.lastChecks.clear();
  const CheckResult* failed = nullptr;
  for (const auto& c : run.checks) {
    run.lastChecks.push_back(checkRunner_.Run(ctx, c, git_.repoDirOf(c.Repo)));
    const CheckResult& r = run.lastChecks.back();
    base::Log("worker: task {}: проверка {}", task.ID, checkLine(r, withRepo));
    if (ctx->Done()) return Outcome::brokeOff(ctx->Err());
    // The first failure goes back; the checks after it would only delay the dev.
    if (!r.Passed()) {
      failed = &r;
      break;
    }
  }
  const std::string output = checksTraceOutput(run.lastChecks, withRepo);
  if (!failed) {
    deps_.finalizeTrace(ctx, *traceID, model::TraceSuccess, output);
    run.checksFeedback.clear();
    notifyHandoff(ctx, task, "dev", "reviewer", run.iteration);
    return Outcome::next();
  }
  run.checksFeedback = checksFeedbackText(*failed, withRepo);
  if (run.iteration < kMaxDevRuns) {
    deps_.finalizeTrace(ctx, *traceID, model::TraceFailed, output);
    notifyHandoff(ctx, task, "проверки не пройдены", "dev", run.iteration);
    return Outcome::of(Outcome::Kind::Again);
  }
  Outcome out = Outcome::ended(model::StatusFailed);
  out.message = base::Format("Задача #{}: failed — проверки не пройдены за {} итераций", task.ID, kMaxDevRuns);
  return out.finishing(*traceID, model::TraceFailed,
                       output + "\n" + base::Format("Проверки не пройдены за {} итераций.", kMaxDevRuns));
}

TaskRun::Outcome TaskRun::reviewRound(const base::ContextPtr& ctx, const storage::Task& task, RunState& run) const {
  // Nothing the dev started may still run while our git reads what it left.
  StopCheckoutWriters(ctx);
  auto diff = git_.branchDiffAll(ctx, run.repos, run.branch);
  if (!diff) return Outcome::brokeOff(base::Err("{}: {}", ErrReviewDiff, diff.error()));
  std::string checks;
  if (!run.checks.empty()) checks = checksReviewLine(run.lastChecks, run.repos.size() > 1);
  // What the dev did to the list never ran: the reviewer judges it like any other change.
  for (const auto& name : run.repos) {
    auto changed = git_.branchChanges(ctx, git_.repoDirOf(name), run.branch, std::string(kChecksFile));
    if (!changed) return Outcome::brokeOff(base::Err("{}: {}", ErrReviewDiff, changed.error()));
    if (!*changed) continue;
    if (!checks.empty()) checks += '\n';
    checks += base::Format(
        "⚠ Ветка меняет {}/{}: проверки этого прогона взяты не из неё (из основной ветки или конфигурации), "
        "изменённые не запускались — оцени эти изменения отдельно.",
        name, kChecksFile);
  }
  std::string prompt = RenderReviewPrompt(run.branch, task.AC, std::move(*diff), run.criteria, checks);
  ReviewOutcome review = reviewWithRetry(ctx, task.ID, deps_.Worktree, prompt, run.criteria);
  if (review.err) return Outcome::brokeOff(review.err);
  if (!review.overBudget.empty()) return budgetStop(task, review.traceID, review.overBudget);
  if (!review.verdict) {
    return Outcome::ended(model::StatusFailed)
        .finishing(review.traceID, model::TraceFailed,
                   review.output + "\n" + "reviewer вернул невалидный/пустой вердикт (даже после повтора).");
  }
  run.verdictCriteria = std::move(review.criteria);
  if (review.verdict->Passed) return Outcome::passed();
  if (run.iteration < kMaxDevRuns) {
    deps_.notify(ctx, task, base::Format("Задача #{}: reviewer → dev на доработку (итерация {})", task.ID, run.iteration));
    // The comments go back, and the criteria found not met: they say where and how to fix.
    run.comments = std::move(review.verdict->Comments);
    return Outcome::next();
  }
  Outcome out = Outcome::ended(model::StatusFailed);
  out.message = base::Format("Задача #{}: failed — ревью не пройдено за {} итераций", task.ID, kMaxDevRuns);
  // The reviewer's trace keeps its status "failed"; only the reason is added to its output.
  return out.finishing(review.traceID, std::nullopt,
                       review.output + "\n" + base::Format("Ревью не пройдено за {} итераций.", kMaxDevRuns));
}

TaskRun::Outcome TaskRun::push(const base::ContextPtr& ctx, const storage::Task& task, const RunState& run) const {
  if (ctx->Done()) return Outcome::brokeOff(ctx->Err());
  StopCheckoutWriters(ctx);
  // A push under way is finished, and its outcome stored and told, even if a stop comes
  // meanwhile: the stop gives it a grace period (finish_).
  if (auto err = git_.pushBranches(finish_, run.repos, run.branch)) return Outcome::brokeOff(err);
  Outcome out = Outcome::ended(model::StatusSuccess);
  // What the owner agreed to, criterion by criterion, as the last review found it.
  if (!run.verdictCriteria.empty()) {
    out.after = base::Format("Задача #{}: критерии приёмки\n{}", task.ID, model::CriteriaLines(run.verdictCriteria));
  }
  return out;
}

base::Error TaskRun::report(const base::ContextPtr& ctx, storage::Task& task, const Outcome& out,
                            RunLease& lease) const {
  // The trace holds the reason before the status and the message tell anyone to look.
  if (out.traceID != 0 && !lease.Lost()) {
    if (out.traceStatus) {
      deps_.finalizeTrace(ctx, out.traceID, *out.traceStatus, out.traceOutput);
    } else if (auto err = deps_.Store->UpdateTraceOutput(ctx, out.traceID, out.traceOutput)) {
      base::Log("worker: task {}: update review trace: {}", task.ID, err);
    }
  }
  // The loop in runSteps leaves only the two ending kinds.
  if (out.kind == Outcome::Kind::Ended) {
    // A success follows a push, which a stop does not cut off: its outcome is stored and told
    // under the same grace.
    const base::ContextPtr& c = out.status == model::StatusSuccess ? finish_ : ctx;
    if (auto err = setStatus(c, task, out.status, lease)) {
      return base::Err("{}: set {}: {}", ErrUpdate, task.Status, err);
    }
    if (out.message.empty()) {
      notifyStatus(c, task, out.status);
    } else {
      deps_.notify(c, task, out.message);
    }
    if (!out.after.empty()) deps_.notify(c, task, out.after);
  } else {
    failTask(ctx, task, lease);
  }
  return out.err;
}

TaskRun::ReviewOutcome TaskRun::reviewWithRetry(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                                                std::string& prompt, const std::vector<std::string>& criteria) const {
  ReviewOutcome first = runReviewer(ctx, taskID, dir, prompt, criteria);
  if (first.err || first.verdict || !first.overBudget.empty()) return first;
  return runReviewer(ctx, taskID, dir, prompt, criteria);
}

TaskRun::ReviewOutcome TaskRun::runReviewer(const base::ContextPtr& ctx, int64_t taskID, const std::string& dir,
                                            std::string& prompt, const std::vector<std::string>& criteria) const {
  ReviewOutcome out;
  auto run = deps_.runTraced(ctx, taskID, "reviewer", prompt, dir);
  if (run.appendErr) {
    out.err = base::Err("{}: {}", ErrReviewTrace, run.appendErr);
    return out;
  }
  out.traceID = run.traceID;
  const auto& res = run.res;
  if (!res) {
    deps_.finalizeTrace(ctx, out.traceID, model::TraceFailed, res.error().Message());
    out.err = base::Err("{}: {}", ErrReviewerSpawn, res.error());
    return out;
  }
  out.output = res->Stdout;
  if (!run.overBudget.empty()) {
    out.overBudget = run.overBudget;  // the trace is finished with the reason by the caller
    return out;
  }
  if (res->RC == opencode::RunEnd::Answered) {
    // An answer that does not decode is no verdict; the caller may ask once more.
    if (auto v = parseReviewVerdict(opencode::ExtractVerdict(out.output))) out.verdict = std::move(*v);
  }
  if (out.verdict && !ctx->Done()) {
    // Kept with the trace before its final status, which tells the window to look again.
    out.criteria = criteriaOutcome(criteria, *out.verdict);
    if (auto err = deps_.Store->SetTraceCriteria(ctx, out.traceID, out.criteria)) {
      base::Log("worker: task {}: критерии ревью: {}", taskID, err);
    }
  }
  bool passed = out.verdict && out.verdict->Passed;
  deps_.finalizeTrace(ctx, out.traceID, passed ? model::TraceSuccess : model::TraceFailed, out.output);
  if (out.verdict) base::Log("reviewer: вердикт: {}", formatReviewVerdict(*out.verdict));
  return out;
}

void TaskRun::failTask(const base::ContextPtr& ctx, storage::Task& task, RunLease& lease) const {
  if (ctx->Done()) return;  // cut by a stop: the task stays as stored
  if (auto err = setStatus(ctx, task, model::StatusFailed, lease)) {
    base::Log("worker: task {}: set failed: {}", task.ID, err);
    if (lease.Lost()) return;  // the task is another worker's now: its owner hears from that one
  }
  notifyStatus(ctx, task, model::StatusFailed);
}

base::Error TaskRun::setStatus(const base::ContextPtr& ctx, storage::Task& task, const model::Status& status,
                               RunLease& lease) const {
  model::Status old = task.Status;
  task.Status = status;
  if (status != model::StatusRunning) lease.SetLeaving(true);
  if (auto err = deps_.Store->UpdateTaskStatusLeased(ctx, task, lease.Lease())) {
    lease.SetLeaving(false);
    // Refused for the lease: the run ends here, as a heartbeat refused would end it.
    if (base::Is(err, storage::ErrLeaseLost)) lease.Lose();
    return err;
  }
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
