#include "worker/pull_requests.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "worker/gitops.h"

namespace corvantis::worker {

namespace {

// One criterion per line; a list marker the analyst may have written ("- ", "* ", "1. ") goes.
std::vector<std::string> criteria(std::string_view ac) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= ac.size()) {
    size_t j = ac.find('\n', i);
    if (j == std::string_view::npos) j = ac.size();
    std::string_view line = base::TrimSpace(ac.substr(i, j - i));
    i = j + 1;
    for (std::string_view m : {"- [ ] ", "- [x] ", "- ", "* ", "• "}) {
      if (line.starts_with(m)) {
        line = base::TrimSpace(line.substr(m.size()));
        break;
      }
    }
    size_t d = 0;
    while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
    if (d > 0 && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ') {
      line = base::TrimSpace(line.substr(d + 2));
    }
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::string RenderPullRequestBody(const storage::Task& task, int rounds, const std::vector<PullRequestLink>& others) {
  std::string b;
  auto section = [&b](std::string_view head, std::string_view text) {
    text = base::TrimSpace(text);
    if (text.empty()) return;
    b += base::Format("## {}\n\n{}\n\n", head, text);
  };
  section("Цель", task.Goal);
  section("Зачем", task.Why);
  if (auto acs = criteria(task.AC); !acs.empty()) {
    b += "## Критерии приёмки\n\n";
    for (const auto& c : acs) b += base::Format("- {}\n", c);
    b += "\n";
  }
  if (rounds > 0) b += base::Format("## Ревью\n\nРаундов ревью: {}; последнее ревью пройдено.\n\n", rounds);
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
      storedRounds = std::max(storedRounds, pr.Rounds);
    }
  } else {
    base::Log("worker: task {}: pull request: {}", task.ID, stored.error());
  }
  if (rounds < 0) rounds = storedRounds;

  auto bodyFor = [&](const std::string& repo) {
    std::vector<PullRequestLink> others;
    for (const auto& r : repos) {
      if (r != repo) others.push_back({r, urls[r]});
    }
    return RenderPullRequestBody(task, rounds, others);
  };

  std::map<std::string, std::string> errors;
  for (const auto& repo : repos) {
    auto up = client_.Upsert(ctx, repo, branch, kMainBranch, task.Title, bodyFor(repo));
    if (!up) {
      errors[repo] = up.error().Message();
      base::Log("worker: task {}: pull request {} не создан: {}", task.ID, repo, errors[repo]);
      continue;
    }
    urls[repo] = up->pr.url;
    base::Log("worker: task {}: pull request {}: {} ({})", task.ID, repo, up->pr.url,
              up->created ? "открыт" : up->edited ? "обновлён" : "без изменений");
  }
  // Requests opened just now were written before the others' links were known.
  if (repos.size() > 1) {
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
    storage::PullRequestRecord rec{repo, failed == errors.end() ? urls[repo] : std::string(), why, rounds};
    if (auto err = store_->PutPullRequest(ctx, task.ID, rec)) {
      base::Log("worker: task {}: pull request {}: {}", task.ID, repo, err);
    }
    if (!msg.empty()) msg += "\n";
    if (failed != errors.end()) {
      msg += base::Format("Задача #{}: pull request не создан: {}{}", task.ID,
                          repos.size() > 1 ? repo + ": " : std::string(), why);
    } else {
      msg += base::Format("Задача #{}: pull request: {}", task.ID, urls[repo]);
    }
  }
  return msg;
}

}  // namespace corvantis::worker
