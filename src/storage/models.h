#pragma once
// The records the store reads and writes, shared by the whole system.
#include <cstdint>
#include <string>
#include <vector>

#include "model/status.h"
#include "model/usage.h"
#include "storage/time.h"

namespace corvantis::storage {

using model::Status;
using model::TraceStatus;

// One step of a task's plan; JSON keys "title" and "ac".
struct Step {
  std::string Title{};
  std::string AC{};
  friend bool operator==(const Step&, const Step&) = default;
};

struct Task {
  int64_t ID = 0;
  std::string ChatID{};
  std::string Title{};
  std::string Goal{};
  std::string Repo{};  // older single-repository form; see EffectiveRepos
  std::vector<std::string> Repos{};
  std::string Why{};
  std::string AC{};
  std::vector<Step> Steps{};
  std::string TaskTag{};
  model::Status Status{};
  SQLiteTime CreatedAt{};
  SQLiteTime UpdatedAt{};

  // JSON array text of Repos; "" when empty (the store never writes "[]").
  std::string ReposJoined() const;
  // JSON array text of Steps as objects {"title","ac"}; "" when empty.
  std::string StepsJoined() const;
  // Decode the column texts; "" or text that does not decode gives an empty list.
  void SetReposFromDB(std::string_view text);
  void SetStepsFromDB(std::string_view text);
  // Repos when not empty, else {Repo} when Repo is not empty, else empty.
  std::vector<std::string> EffectiveRepos() const;

  friend bool operator==(const Task&, const Task&) = default;
};

// One dialogue entry ("user", "assistant").
struct HistoryMsg {
  std::string Role{};
  std::string Content{};
  SQLiteTime CreatedAt{};  // when it was stored; zero for an entry not read from the store
  // Two entries are the same when they say the same thing, whenever they were stored.
  friend bool operator==(const HistoryMsg& a, const HistoryMsg& b) {
    return a.Role == b.Role && a.Content == b.Content;
  }
};

// Filter of ListTasks: empty ChatID/Status match any; Limit <= 0 means 50.
struct TaskFilter {
  std::string ChatID{};
  model::Status Status{};
  int Limit = 0;
  int Offset = 0;
};

// One agent run made for a task.
struct Trace {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string Agent{};  // "dev", "reviewer", "postmortem"
  std::string SessionID{};
  std::string Prompt{};
  std::string Output{};
  model::TraceStatus Status{};
  SQLiteTime StartedAt{};
  NullSQLiteTime FinishedAt{};
  model::Usage Usage{};  // what the run's answer messages spent, kept up to date while it runs

  friend bool operator==(const Trace&, const Trace&) = default;
};

// What the store keeps about a task's runs that a stop or a crash cut off before they ended.
struct RunCuts {
  bool CleanStop = false;  // the last cut was a stop the program chose, recorded at the stop
  int CutsInRow = 0;       // cuts it did not see coming, since a run of the task last ended on its own
  int Resumes = 0;         // times the task was taken up again after a cut
  bool Resumed = false;    // the task's next run takes up the work of the cut one

  friend bool operator==(const RunCuts&, const RunCuts&) = default;
};

// Where watching a request for review comments stands.
struct PullRequestWatch {
  std::string State{};  // "" open (watched), "merged" or "closed" (left alone)
  int64_t SeenReview = 0;   // the newest review id seen
  int64_t SeenLine = 0;     // the newest line comment id seen
  int64_t SeenComment = 0;  // the newest conversation comment id seen

  friend bool operator==(const PullRequestWatch&, const PullRequestWatch&) = default;
};

// What was opened on the git host for one repository of a task.
struct PullRequestRecord {
  std::string Repo{};
  std::string URL{};    // empty while none could be opened
  std::string Error{};  // why the last attempt failed; empty after a success
  int Rounds = 0;       // review rounds the task's run took
  int64_t Number = 0;   // the request's number on the host (GitLab's iid); 0: unknown
  PullRequestWatch Watch{};  // kept by the watcher; PutPullRequest leaves it as stored

  friend bool operator==(const PullRequestRecord&, const PullRequestRecord&) = default;
};

// A worker's hold on a task it runs: the worker (name, host, pid and start time), which claim
// of the task it is, and until when (Unix milliseconds) unless renewed.
struct Lease {
  int64_t TaskID = 0;
  std::string Owner{};
  int64_t Attempt = 0;
  int64_t UntilMs = 0;

  friend bool operator==(const Lease&, const Lease&) = default;
};

// A task as a claim found it, with the lease.
struct Claim {
  storage::Task Task{};
  storage::Lease Lease{};
};

// A repository held by a run: the task and the claim (attempt) that hold it.
struct RepoLock {
  std::string Repo{};
  int64_t TaskID = 0;
  int64_t Attempt = 0;

  friend bool operator==(const RepoLock&, const RepoLock&) = default;
};

// A worker process as it last reported itself.
struct WorkerInfo {
  std::string Owner{};  // the owner string its claims carry
  std::string Name{};
  std::string Host{};
  int64_t Pid = 0;
  int Slots = 0;
  int Running = 0;      // runs it held at its last heartbeat
  int64_t SeenAtMs = 0;  // the last heartbeat, Unix milliseconds

  friend bool operator==(const WorkerInfo&, const WorkerInfo&) = default;
};

// A request of a task that ended "success", still open as far as known.
struct WatchedPullRequest {
  int64_t TaskID = 0;
  PullRequestRecord PR{};
};

// The runs a task made for the review comments on its requests.
struct FollowUp {
  int Runs = 0;            // started so far
  std::string Pending{};   // what the current follow-up run works on; empty: none

  friend bool operator==(const FollowUp&, const FollowUp&) = default;
};

// A message for a task's owner, kept until the process that can deliver it has sent it.
struct OutboxMsg {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string ChatID{};
  std::string Text{};
  SQLiteTime CreatedAt{};
};

}  // namespace corvantis::storage
