/*
 * Opens or updates one pull request per repository of a task and writes the text of each. Open
 * first gathers what the store knows (earlier addresses, review verdicts, checks, follow-up runs),
 * then sends every request to the host, sends them again when there are several so that they link
 * to each other, and finally records each outcome. Errors from the store or the host are logged
 * and the work goes on, so a lost read costs a section of the text and a failed request affects
 * its own repository.
 */
#include "worker/pull_requests.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "worker/gitops.h"
#include "model/checks.h"
#include "worker/review.h"

namespace corvantis::worker {

std::string RenderPullRequestBody(const storage::Task& task, int rounds, const std::vector<PullRequestLink>& others,
                                  const std::vector<model::CriterionVerdict>& verdicts,
                                  const std::string& checks, int followUps) {
  std::string b;
  // The text is trimmed before the test, so a goal of only spaces leaves no empty heading behind.
  auto section = [&b](std::string_view head, std::string_view text) {
    text = base::TrimSpace(text);
    if (text.empty()) return;
    b += base::Format("## {}\n\n{}\n\n", head, text);
  };
  section("Цель", task.Goal);
  section("Зачем", task.Why);
  if (!verdicts.empty()) {
    // As the last review found them, criterion by criterion.
    b += "## Критерии приёмки\n\n" + model::CriteriaLines(verdicts) + "\n\n";
  } else if (auto acs = numberCriteria(task.AC, task.Steps); !acs.empty()) {
    // Without verdicts the same criteria are listed plainly, with no claim about whether they were
    // met.
    b += "## Критерии приёмки\n\n";
    for (const auto& c : acs) b += base::Format("- {}\n", c);
    b += "\n";
  }
  section("Проверки", checks);
  if (rounds > 0) b += base::Format("## Ревью\n\nРаундов ревью: {}; последнее ревью пройдено.\n\n", rounds);
  if (followUps > 0) b += base::Format("## Замечания\n\nДоработок по замечаниям в pull request: {}.\n\n", followUps);
  if (!others.empty()) {
    b += "## Pull request в других репозиториях задачи\n\n";
    for (const auto& o : others) b += base::Format("- {}: {}\n", o.repo, o.url.empty() ? "не создан" : o.url);
    b += "\n";
  }
  b += base::Format("---\nОткрыт Corvantis для задачи #{}.\n", task.ID);
  return b;
}

PullRequests::PullRequests(std::shared_ptr<events::Store> store, forge::Options o)
    : store_(std::move(store)), client_(std::move(o)) {}

std::string PullRequests::Open(const base::ContextPtr& ctx, const storage::Task& task, int rounds) const {
  const std::vector<std::string> repos = task.EffectiveRepos();
  const std::string branch = taskBranch(task.TaskTag);
  std::map<std::string, std::string> urls;  // what the host has, as far as known
  int storedRounds = 0;
  if (auto stored = store_->GetPullRequests(ctx, task.ID)) {
    for (const auto& pr : *stored) {
      urls[pr.Repo] = pr.URL;
      // Every repository has its own record, so the highest count wins: stored rounds of 2 and 3
      // give 3.
      storedRounds = std::max(storedRounds, pr.Rounds);
    }
  } else {
    base::Log("worker: task {}: pull request: {}", task.ID, stored.error());
  }
  // Only a negative value asks for the stored count. A 0 is kept and leaves the review section
  // out.
  if (rounds < 0) rounds = storedRounds;
  std::vector<model::CriterionVerdict> verdicts;
  if (auto last = store_->LastReviewCriteria(ctx, task.ID)) {
    verdicts = std::move(*last);
  } else {
    base::Log("worker: task {}: pull request: критерии ревью: {}", task.ID, last.error());
  }

  // The checks the pushed work passed: the last round's, which a success always passed.
  std::string checks;
  // A missing or unsuccessful trace leaves checks empty, and the body then has no checks section.
  if (auto last = store_->GetLatestTrace(ctx, task.ID, std::string(model::kChecksAgent));
      last && last->Status == model::TraceSuccess) {
    checks = model::ChecksSummary(last->Output);
  }
  int followUps = 0;
  if (auto fu = store_->GetFollowUp(ctx, task.ID)) {
    followUps = fu->Runs;
  } else {
    base::Log("worker: task {}: pull request: {}", task.ID, fu.error());
  }

  // urls is captured by reference and read at each call, so the same lambda gives fuller links
  // once more requests are open. Looking up an unknown repository adds an empty address, which the
  // body shows as "не создан".
  auto bodyFor = [&](const std::string& repo) {
    std::vector<PullRequestLink> others;
    for (const auto& r : repos) {
      if (r != repo) others.push_back({r, urls[r]});
    }
    return RenderPullRequestBody(task, rounds, others, verdicts, checks, followUps);
  };

  std::map<std::string, std::string> errors;
  std::map<std::string, int64_t> numbers;
  for (const auto& repo : repos) {
    auto up = client_.Upsert(ctx, repo, branch, kMainBranch, task.Title, bodyFor(repo));
    if (!up) {
      // The error is kept for the record and the message below, and the loop goes on to the next
      // repository.
      errors[repo] = up.error().Message();
      base::Log("worker: task {}: pull request {} не создан: {}", task.ID, repo, errors[repo]);
      continue;
    }
    urls[repo] = up->pr.url;
    numbers[repo] = up->pr.number;
    base::Log("worker: task {}: pull request {}: {} ({})", task.ID, repo, up->pr.url,
              up->created ? "открыт" : up->edited ? "обновлён" : "без изменений");
  }
  // Requests opened just now were written before the others' links were known.
  if (repos.size() > 1) {
    // On a first run with repositories a and b, a's body is written before b has an address; this
    // pass fills it in. Failed repositories are skipped. An error here is only logged, since the
    // request itself exists and still counts as opened.
    for (const auto& repo : repos) {
      if (errors.contains(repo)) continue;
      auto up = client_.Upsert(ctx, repo, branch, kMainBranch, task.Title, bodyFor(repo));
      if (!up) base::Log("worker: task {}: pull request {}: ссылки на другие: {}", task.ID, repo, up.error());
    }
  }

  std::string msg;
  for (const auto& repo : repos) {
    auto failed = errors.find(repo);
    const std::string why = failed == errors.end() ? std::string() : failed->second;
    // A failed repository is stored with an empty address, the reason and number 0, which is what
    // the map lookup yields for a missing entry. The address from an earlier run is not carried
    // over.
    storage::PullRequestRecord rec{repo, failed == errors.end() ? urls[repo] : std::string(), why, rounds,
                                   numbers[repo]};
    if (auto err = store_->PutPullRequest(ctx, task.ID, rec)) {
      base::Log("worker: task {}: pull request {}: {}", task.ID, repo, err);
    }
    if (!msg.empty()) msg += "\n";
    if (failed != errors.end()) {
      // The repository is named only when the task has several; with one the task number is
      // enough.
      msg += base::Format("Задача #{}: pull request не создан: {}{}", task.ID,
                          repos.size() > 1 ? repo + ": " : std::string(), why);
    } else {
      msg += base::Format("Задача #{}: pull request: {}", task.ID, urls[repo]);
    }
  }
  return msg;
}

}  // namespace corvantis::worker
