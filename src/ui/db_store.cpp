/*
 * Serves the window's reads from the task store. Four methods pass the store's answer or error
 * straight through, while StateLines builds display lines from the traces it is given and further
 * queries. A query that fails there loses just its own lines, so the caller sees a shorter list
 * and no error.
 */
#include "ui/db_store.h"

#include <algorithm>
#include <map>

#include "model/checks.h"
#include "model/criteria.h"
#include "model/usage.h"

namespace corvantis::ui {

std::shared_ptr<DBStore> NewDBStore(std::shared_ptr<storage::Storage> s) {
  return std::make_shared<DBStore>(std::move(s));
}

base::Result<std::vector<storage::HistoryMsg>> DBStore::GetHistory(const base::ContextPtr& ctx, int64_t taskID) {
  return s->GetHistory(ctx, taskID);
}

base::Result<storage::Task> DBStore::GetTask(const base::ContextPtr& ctx, int64_t taskID) {
  return s->GetTask(ctx, taskID);
}

base::Result<std::vector<storage::Trace>> DBStore::GetTraces(const base::ContextPtr& ctx, int64_t taskID) {
  return s->GetTraces(ctx, taskID);
}

base::Result<std::vector<storage::Task>> DBStore::ListTasks(const base::ContextPtr& ctx) {
  storage::TaskFilter f;
  f.Limit = 200;
  return s->ListTasks(ctx, f);
}

std::vector<std::string> DBStore::StateLines(const base::ContextPtr& ctx, const storage::Task& task,
                                             const std::vector<storage::Trace>& traces) {
  std::vector<std::string> out;
  std::map<std::string, int> runs;
  for (const auto& t : traces) {
    // Counted before the empty check, so the number is the run's place among all runs of that
    // agent: if dev's first run spent nothing and its second did, the line starts "Расход dev 2".
    const int n = ++runs[t.Agent];
    if (t.Usage.Empty()) continue;
    out.push_back("Расход " + t.Agent + (n > 1 ? " " + std::to_string(n) : "") + ": " + model::FormatUsage(t.Usage));
  }
  // An unreadable total leaves the runs' lines standing.
  if (auto spent = s->GetTaskUsage(ctx, task.ID); spent && !spent->Empty()) {
    out.push_back("Расход: " + model::FormatUsage(*spent));
  }
  // The task's pull requests, as "/status N" shows them.
  if (auto prs = s->GetPullRequests(ctx, task.ID)) {
    for (const auto& pr : *prs) {
      // A URL wins over an error, and a record with neither adds no line.
      if (!pr.URL.empty()) {
        out.push_back("pull request: " + pr.URL);
      } else if (!pr.Error.empty()) {
        out.push_back("pull request не создан: " + pr.Repo + ": " + pr.Error);
      }
    }
  }
  // How the repository's checks went the last time they ran.
  for (auto t = traces.rbegin(); t != traces.rend(); ++t) {
    // The walk starts at the back and stops at the first match, so traces must be ordered oldest
    // first.
    if (t->Agent != model::kChecksAgent) continue;
    const std::string summary = model::ChecksSummary(t->Output);
    out.push_back("Проверки (последний прогон):" + std::string(summary.empty() ? " идут…" : ""));
    // With "ab\ncd" the first pass cuts at 2; the second finds no newline, so min gives 5 and from
    // becomes 6, ending the loop. A trailing newline adds no empty line.
    for (size_t from = 0; from < summary.size();) {
      const size_t nl = std::min(summary.find('\n', from), summary.size());
      out.push_back(summary.substr(from, nl - from));
      from = nl + 1;
    }
    break;
  }
  // What the last review said of each acceptance criterion; an unreadable record says nothing.
  if (auto criteria = s->LastReviewCriteria(ctx, task.ID); criteria && !criteria->empty()) {
    out.push_back("Критерии приёмки (последнее ревью):");
    for (const auto& c : *criteria) out.push_back(model::CriteriaLines({c}));
  }
  return out;
}

}  // namespace corvantis::ui
