#pragma once
// The task store: one connection (to an SQLite file, or to a PostgreSQL database shared by a
// team) holding tasks, their dialogue history and agent traces. Shared by every component; all
// statements run one at a time on the single connection, so a Storage may be used from any
// number of threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/criteria.h"
#include "model/status.h"
#include "storage/errors.h"
#include "storage/models.h"
#include "storage/time.h"

namespace corvantis::storage {

class Conn;  // the connection and its statement cache
class Stmt;

// Rows copied per table, in the order copied.
using CopyCounts = std::vector<std::pair<std::string, int64_t>>;

class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Closes the connection; later operations fail with a database error. A second Close is a no-op.
  [[nodiscard]] base::Error Close();

  // Tasks. Every task starts as "draft"; CreateTask fills ID, TaskTag (when empty), Status,
  // CreatedAt and UpdatedAt of the record.
  [[nodiscard]] base::Result<int64_t> CreateTask(const base::ContextPtr& ctx, Task& t);
  [[nodiscard]] base::Result<Task> GetTask(const base::ContextPtr& ctx, int64_t id);
  // Writes title, goal, repo(s), why, ac, steps and status. A status change must be allowed by
  // the transition table; an empty Status keeps (and is filled with) the stored one.
  [[nodiscard]] base::Error UpdateTask(const base::ContextPtr& ctx, Task& t);
  // UpdateTask for the run holding lease: refused with ErrLeaseLost once the lease has run out or
  // the task was claimed again, so a worker that lost its task cannot overwrite it.
  [[nodiscard]] base::Error UpdateTaskLeased(const base::ContextPtr& ctx, Task& t, const Lease& lease);

  // Claims. Takes the approved task changed last for owner in one statement: it becomes
  // "running" with the next attempt number and a lease of the given length. Empty when no
  // task waits. Two workers never get the same claim.
  [[nodiscard]] base::Result<std::optional<Claim>> ClaimTask(const base::ContextPtr& ctx, const std::string& owner,
                                                             std::chrono::milliseconds lease);
  // The heartbeat: the lease lasts length from now. ErrLeaseLost once it ran out or the task
  // was claimed again; the run must then stop.
  [[nodiscard]] base::Error RenewLease(const base::ContextPtr& ctx, Lease& lease, std::chrono::milliseconds length);
  // Tasks stored "running" whose lease has run out (their worker died or lost the store), at
  // most limit, lowest id first; each with the lease it had.
  [[nodiscard]] base::Result<std::vector<Claim>> ExpiredClaims(const base::ContextPtr& ctx, int limit);
  // Repositories of a run, all or none in one transaction: each is taken unless another claim
  // holds it while that claim's task is "running" under a live lease. Empty when all were
  // taken; otherwise the hold that stood in the way, and nothing was taken.
  [[nodiscard]] base::Result<std::optional<RepoLock>> LockRepos(const base::ContextPtr& ctx, const Lease& lease,
                                                                std::vector<std::string> repos);
  // Gives back what the claim holds.
  [[nodiscard]] base::Error UnlockRepos(const base::ContextPtr& ctx, const Lease& lease);
  // Workers as they report themselves: Put adds or replaces the row of w.Owner.
  [[nodiscard]] base::Error PutWorker(const base::ContextPtr& ctx, const WorkerInfo& w);
  // By name, then owner.
  [[nodiscard]] base::Result<std::vector<WorkerInfo>> ListWorkers(const base::ContextPtr& ctx);
  [[nodiscard]] base::Error DeleteWorker(const base::ContextPtr& ctx, const std::string& owner);
  // Whether other processes may work this store at once (PostgreSQL): a task stored "running"
  // may then be another live worker's.
  bool Shared() const { return shared_; }
  // The most recently updated task of the chat not in success, cancelled, aborted or closed.
  [[nodiscard]] base::Result<Task> GetActiveTaskByChatID(const base::ContextPtr& ctx, const std::string& chatID);
  // The task a chat's messages go to: its most recently updated task in draft, collecting or
  // ready (the one in dialogue); without such a task, the active one as above. Not found when
  // neither exists, with the same error as GetActiveTaskByChatID.
  [[nodiscard]] base::Result<Task> GetDialogueTaskByChatID(const base::ContextPtr& ctx, const std::string& chatID);
  // Newest change first.
  [[nodiscard]] base::Result<std::vector<Task>> ListTasks(const base::ContextPtr& ctx, const TaskFilter& f);
  // Removes the task with its history and traces.
  [[nodiscard]] base::Error DeleteTask(const base::ContextPtr& ctx, int64_t id);

  // Dialogue history, in insertion order.
  [[nodiscard]] base::Error AppendHistory(const base::ContextPtr& ctx, int64_t taskID, const std::string& role,
                                          const std::string& content);
  [[nodiscard]] base::Result<std::vector<HistoryMsg>> GetHistory(const base::ContextPtr& ctx, int64_t taskID);
  [[nodiscard]] base::Error ClearHistory(const base::ContextPtr& ctx, int64_t taskID);

  // Agent traces. AppendTrace stores the run as "running" and fills ID, Status and StartedAt;
  // a prompt or output that is not valid UTF-8 is stored, and left in t, with U+FFFD in place
  // of each stray byte (as the agent server is sent it), as is UpdateTraceOutput's text.
  [[nodiscard]] base::Result<int64_t> AppendTrace(const base::ContextPtr& ctx, Trace& t);
  // Sets the status and the finish time (now).
  [[nodiscard]] base::Error UpdateTraceStatus(const base::ContextPtr& ctx, int64_t id, const model::TraceStatus& status);
  // Neither of these checks that a row was changed.
  [[nodiscard]] base::Error UpdateTraceOutput(const base::ContextPtr& ctx, int64_t id, const std::string& output);
  [[nodiscard]] base::Error UpdateTraceSessionID(const base::ContextPtr& ctx, int64_t id, const std::string& sessionID);
  // Stores what the run has spent so far (the whole figures, not an addition). Does not check
  // that a row was changed.
  [[nodiscard]] base::Error UpdateTraceUsage(const base::ContextPtr& ctx, int64_t id, const model::Usage& usage);
  // What all runs of the task spent (its dialogue's analyst runs included).
  [[nodiscard]] base::Result<model::Usage> GetTaskUsage(const base::ContextPtr& ctx, int64_t taskID);
  // What the runs started at or after since spent, over all tasks.
  [[nodiscard]] base::Result<model::Usage> GetUsageSince(const base::ContextPtr& ctx, const SQLiteTime& since);
  // Oldest start first (append order within the same second).
  [[nodiscard]] base::Result<std::vector<Trace>> GetTraces(const base::ContextPtr& ctx, int64_t taskID);
  // The trace of that agent appended last.
  [[nodiscard]] base::Result<Trace> GetLatestTrace(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent);
  [[nodiscard]] base::Error DeleteTracesByAgent(const base::ContextPtr& ctx, int64_t taskID, const std::string& agent);
  [[nodiscard]] base::Error DeleteTrace(const base::ContextPtr& ctx, int64_t id);
  // The reviewer's verdict per acceptance criterion, kept on its trace (an empty list: a verdict
  // that answered for none). Not checked that a row was changed.
  [[nodiscard]] base::Error SetTraceCriteria(const base::ContextPtr& ctx, int64_t traceID,
                                             const std::vector<model::CriterionVerdict>& criteria);
  // The criteria of the task's last decoded review verdict; empty when there is none or it
  // answered for none.
  [[nodiscard]] base::Result<std::vector<model::CriterionVerdict>> LastReviewCriteria(const base::ContextPtr& ctx,
                                                                                      int64_t taskID);

  // Runs cut off before they ended. A task without a record reads as the zero RunCuts.
  [[nodiscard]] base::Result<RunCuts> GetRunCuts(const base::ContextPtr& ctx, int64_t taskID);
  // Records that the program itself stopped the task's run; only while the task is stored
  // "running" (a run not yet claimed leaves nothing to resume). False when nothing was marked.
  [[nodiscard]] base::Result<bool> MarkCleanStop(const base::ContextPtr& ctx, int64_t taskID);
  // A run of the task ended on its own: the cut count starts again and the next run is a plain
  // one. The number of resumes is kept.
  [[nodiscard]] base::Error EndRunCuts(const base::ContextPtr& ctx, int64_t taskID);
  // Takes up a task found "running" at start, in one transaction: its status becomes `to`
  // ("approved" to run again, or a final one), its traces still "running" are closed "failed"
  // with traceOutput and the finish time at, and its cut record becomes cuts; the run's lease
  // ends. Refused with the invalid-transition error unless the task is stored "running". With
  // expired (a takeover of another worker's run), refused with ErrLeaseLost unless that claim
  // is still the task's and its lease has run out. Returns the traces closed.
  [[nodiscard]] base::Result<int64_t> RecoverCutRun(const base::ContextPtr& ctx, int64_t taskID,
                                                    const model::Status& to, const RunCuts& cuts,
                                                    const std::string& traceOutput, const SQLiteTime& at,
                                                    const Lease* expired = nullptr);

  // Pull requests of a task, one per repository (in the order first stored). Put replaces the
  // repository's record; an empty URL keeps the one stored (a failed retry does not lose it).
  [[nodiscard]] base::Error PutPullRequest(const base::ContextPtr& ctx, int64_t taskID, const PullRequestRecord& pr);
  [[nodiscard]] base::Result<std::vector<PullRequestRecord>> GetPullRequests(const base::ContextPtr& ctx,
                                                                            int64_t taskID);
  // The requests to watch for review comments: those with a number, not merged or closed, of
  // tasks stored "success"; by task, then repository order.
  [[nodiscard]] base::Result<std::vector<WatchedPullRequest>> ListWatchedPullRequests(const base::ContextPtr& ctx);
  // Stores how far the request of the repository was read and whether it is still open.
  [[nodiscard]] base::Error SetPullRequestWatch(const base::ContextPtr& ctx, int64_t taskID, const std::string& repo,
                                                const PullRequestWatch& watch);
  // Follow-up runs of a task. A task without a record reads as the zero FollowUp.
  [[nodiscard]] base::Result<FollowUp> GetFollowUp(const base::ContextPtr& ctx, int64_t taskID);
  // In one transaction: the task goes from "success" back to "approved" with pending as the
  // comments its next run works on, its follow-up count grows by one, and seen is stored per
  // repository. Refused with the invalid-transition error unless the task is stored "success".
  [[nodiscard]] base::Error StartFollowUp(const base::ContextPtr& ctx, int64_t taskID, const std::string& pending,
                                          const std::vector<std::pair<std::string, PullRequestWatch>>& seen);
  // The follow-up run ended on its own: nothing is pending any more.
  [[nodiscard]] base::Error EndFollowUp(const base::ContextPtr& ctx, int64_t taskID);

  // The outbox: messages for task owners that another process delivers. Enqueue fills ID and
  // CreatedAt; Pending lists the unsent ones after the id afterID, oldest first (limit <= 0: 50),
  // so a reader pages past the ones it leaves to another process; MarkSent is false
  // when the message was already marked (or is not there), so two senders never both count it.
  [[nodiscard]] base::Result<int64_t> EnqueueOutbox(const base::ContextPtr& ctx, OutboxMsg& m);
  [[nodiscard]] base::Result<std::vector<OutboxMsg>> PendingOutbox(const base::ContextPtr& ctx, int64_t afterID,
                                                                      int limit);
  [[nodiscard]] base::Result<bool> MarkOutboxSent(const base::ContextPtr& ctx, int64_t id);

  // One dialogue entry by its own id, with the task it belongs to.
  [[nodiscard]] base::Result<std::pair<int64_t, HistoryMsg>> GetHistoryEntry(const base::ContextPtr& ctx, int64_t id);

  // The tag this store's writes carry in the notifications a shared store sends, so that a
  // process can tell its own writes from the others'.
  const std::string& Origin() const { return origin_; }

 private:
  friend base::Result<std::shared_ptr<Storage>> Open(const base::ContextPtr& ctx, const std::string& target);
  friend base::Result<CopyCounts> CopyStore(const base::ContextPtr& ctx, const std::string& fromFile,
                                            const std::string& toURL);
  Storage(std::unique_ptr<Conn> conn, std::string origin = {});
  base::Error updateTask(const base::ContextPtr& ctx, Task& t, const Lease* lease);
  // Why no statement may run now (the context ended, or the store is closed); empty when one may.
  base::Error unusable(const base::ContextPtr& ctx) const;
  // Reads a row of a statement; an error it returns ends the statement and is returned as it is.
  using RowFn = std::function<base::Error(Stmt&)>;
  // One statement of the operation named what, alone under the lock (storage/statement.h): the
  // store checked usable, sql prepared, args bound in order, then stepped to its end with each
  // row handed to row (without row, the statement must yield none). Every other failure reads
  // "S4: database error: <what>: <cause>". The rows read, or without row the rows changed.
  template <class... A>
  base::Result<int64_t> run(const base::ContextPtr& ctx, const char* sql, std::string_view what, const RowFn& row,
                            const A&... args);
  // One row of six usage sums from sql with one integer argument.
  base::Result<model::Usage> sumUsage(const base::ContextPtr& ctx, const char* sql, int64_t arg, const std::string& what);

  mutable std::mutex mu_;  // serialises every statement on the one connection
  std::unique_ptr<Conn> conn_;
  const std::string origin_;
  const bool shared_;
};

// Opens the store and brings its schema up to date. target is a PostgreSQL URL
// (postgres://user@host:port/db; the password from the URL, PGPASSWORD or ~/.pgpass) or else the
// path of an SQLite file, created if missing and put in WAL mode with synchronous NORMAL, a
// 5000 ms busy timeout and foreign keys on.
[[nodiscard]] base::Result<std::shared_ptr<Storage>> Open(const base::ContextPtr& ctx, const std::string& target);

// Whether target names a PostgreSQL store rather than an SQLite file.
bool IsPostgresURL(std::string_view target);
// target with the password of a URL (or of a password= setting) as "***": the form for logs.
std::string RedactURL(const std::string& target);

// Copies every task with its history, traces, criteria, run cuts, pull requests and usage from
// the SQLite file fromFile into the PostgreSQL store at toURL, keeping the ids, in one
// transaction. Refused when the target already holds tasks.
[[nodiscard]] base::Result<CopyCounts> CopyStore(const base::ContextPtr& ctx, const std::string& fromFile,
                                                 const std::string& toURL);

// The current time in Unix milliseconds, as leases are kept.
int64_t NowMillis();

// A random 16-hex-digit tag naming a task's working branch.
std::string NewTaskTag();

}  // namespace corvantis::storage
