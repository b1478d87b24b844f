#pragma once
// Internal: the schema script and its later column additions.

namespace corvantis::storage {

// Creates what is missing. `steps` is not here: it comes from kAddSteps, so it is the last column.
inline constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id    TEXT    NOT NULL DEFAULT '',
    title      TEXT    NOT NULL DEFAULT '',
    goal       TEXT    NOT NULL DEFAULT '',
    repo       TEXT    NOT NULL DEFAULT '',
    why        TEXT    NOT NULL DEFAULT '',
    ac         TEXT    NOT NULL DEFAULT '',
    task_tag   TEXT    NOT NULL DEFAULT '',
    repos      TEXT    NOT NULL DEFAULT '',
    status     TEXT    NOT NULL DEFAULT 'draft',
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_tasks_chat ON tasks(chat_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);

CREATE TABLE IF NOT EXISTS task_history (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id    INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    role       TEXT    NOT NULL,
    content    TEXT    NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_history_task ON task_history(task_id);

CREATE TABLE IF NOT EXISTS traces (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id     INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    agent       TEXT    NOT NULL DEFAULT '',
    session_id  TEXT    NOT NULL DEFAULT '',
    prompt      TEXT    NOT NULL DEFAULT '',
    output      TEXT    NOT NULL DEFAULT '',
    status      TEXT    NOT NULL DEFAULT 'running',
    started_at  INTEGER NOT NULL DEFAULT (unixepoch()),
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_traces_task ON traces(task_id);
)sql";

// Upgrades files made before these columns existed; "duplicate column" means already there.
inline constexpr char kAddRepos[] = "ALTER TABLE tasks ADD COLUMN repos TEXT NOT NULL DEFAULT ''";
inline constexpr char kAddSteps[] = "ALTER TABLE tasks ADD COLUMN steps TEXT NOT NULL DEFAULT ''";
// What each agent run spent, as the agent server reported it (cost in dollars).
inline constexpr const char* kAddTraceUsage[] = {
    "ALTER TABLE traces ADD COLUMN tokens_input INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN tokens_output INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN tokens_reasoning INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN tokens_cache_read INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN tokens_cache_write INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN cost REAL NOT NULL DEFAULT 0",
};
// Totals over a period read the traces by their start.
inline constexpr char kTraceStartIndex[] = "CREATE INDEX IF NOT EXISTS idx_traces_started ON traces(started_at)";
// The reviewer's answer per acceptance criterion, as a JSON array; '' for a trace that holds no
// decoded verdict, '[]' for a verdict without one.
inline constexpr char kAddTraceCriteria[] = "ALTER TABLE traces ADD COLUMN criteria TEXT NOT NULL DEFAULT ''";

// Runs of a task cut off before they ended (a stop, a crash): a table of its own, so files of
// every earlier version gain it in place and the task rows stay as they were.
//   clean_stop   the last cut was a stop the program chose (it does not count)
//   cuts_in_row  cuts the program did not see coming, since a run of the task last ended on its own
//   resumes      times the task was taken up again after a cut
//   resumed      the task's next run takes up the work of the cut one
inline constexpr char kRunCuts[] = R"sql(
CREATE TABLE IF NOT EXISTS task_run_cuts (
    task_id     INTEGER PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
    clean_stop  INTEGER NOT NULL DEFAULT 0,
    cuts_in_row INTEGER NOT NULL DEFAULT 0,
    resumes     INTEGER NOT NULL DEFAULT 0,
    resumed     INTEGER NOT NULL DEFAULT 0
);
)sql";

// The pull (merge) request opened on the git host for each repository of a task: a table of its
// own, so files of every earlier version gain it in place.
//   url     the request's web page; empty while none could be opened
//   error   why the last attempt failed; empty after a success
//   rounds  review rounds the task's run took (the request's text says so)
inline constexpr char kPullRequests[] = R"sql(
CREATE TABLE IF NOT EXISTS task_pull_requests (
    task_id    INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    repo       TEXT    NOT NULL,
    url        TEXT    NOT NULL DEFAULT '',
    error      TEXT    NOT NULL DEFAULT '',
    rounds     INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (task_id, repo)
);
)sql";

// Who runs a task: the claim of a worker (owner = name, host, pid and start time), the number of
// claims so far (every write of a run names its attempt) and the lease in Unix milliseconds that
// a heartbeat renews. Workers seen keep a row each for "/status".
#define CORVANTIS_CLAIMS_SQL(BIG)                                                                 \
  {                                                                                               \
    "ALTER TABLE tasks ADD COLUMN owner TEXT NOT NULL DEFAULT ''",                                \
        "ALTER TABLE tasks ADD COLUMN attempt INTEGER NOT NULL DEFAULT 0",                        \
        "ALTER TABLE tasks ADD COLUMN lease_until " BIG " NOT NULL DEFAULT 0",                    \
        "CREATE TABLE IF NOT EXISTS workers (owner TEXT PRIMARY KEY, name TEXT NOT NULL, "        \
        "host TEXT NOT NULL, pid INTEGER NOT NULL, slots INTEGER NOT NULL, "                      \
        "running INTEGER NOT NULL DEFAULT 0, seen_at " BIG " NOT NULL)",                          \
  }
inline constexpr const char* kClaims[] = CORVANTIS_CLAIMS_SQL("INTEGER");
// Watching a request for the team's review: its number on the host, whether it is still open
// ('' open, 'merged', 'closed': no longer watched), and the newest review, line comment and
// conversation comment id already seen (hosts' ids outgrow 32 bits, hence BIG).
// task_followups: the runs a task made for the review comments on its requests.
//   runs     follow-up runs started so far
//   pending  the comments the current (or a cut) follow-up run works on; '' when none
#define CORVANTIS_PULL_REQUEST_WATCH_SQL(BIG)                                                     \
  {                                                                                               \
    "ALTER TABLE task_pull_requests ADD COLUMN number " BIG " NOT NULL DEFAULT 0",                \
        "ALTER TABLE task_pull_requests ADD COLUMN state TEXT NOT NULL DEFAULT ''",               \
        "ALTER TABLE task_pull_requests ADD COLUMN seen_review " BIG " NOT NULL DEFAULT 0",       \
        "ALTER TABLE task_pull_requests ADD COLUMN seen_line " BIG " NOT NULL DEFAULT 0",         \
        "ALTER TABLE task_pull_requests ADD COLUMN seen_comment " BIG " NOT NULL DEFAULT 0",      \
        "CREATE TABLE IF NOT EXISTS task_followups (task_id " BIG " PRIMARY KEY REFERENCES "      \
        "tasks(id) ON DELETE CASCADE, runs INTEGER NOT NULL DEFAULT 0, pending TEXT NOT NULL DEFAULT '')", \
  }
inline constexpr const char* kPullRequestWatch[] = CORVANTIS_PULL_REQUEST_WATCH_SQL("INTEGER");
// A repository held by a run, one row per repository: the claim of the task holding it. The
// hold lasts while that claim is the task's, its task "running" and its lease alive, so a dead
// worker's repositories come free with its lease, without a row of their own to expire.
#define CORVANTIS_REPO_LOCKS_SQL(BIG)                                                             \
  {                                                                                               \
    "CREATE TABLE IF NOT EXISTS repo_locks (repo TEXT PRIMARY KEY, task_id " BIG " NOT NULL, "    \
    "attempt INTEGER NOT NULL)",                                                                  \
  }
inline constexpr const char* kRepoLocks[] = CORVANTIS_REPO_LOCKS_SQL("INTEGER");
// Messages for a task's owner waiting for the process that can deliver them (in a team, the
// one holding the Telegram channel); sent_at stays NULL until the chat accepted the message.
#define CORVANTIS_OUTBOX_SQL(KEY, BIG)                                                            \
  {                                                                                               \
    "CREATE TABLE IF NOT EXISTS outbox (id " KEY ", task_id " BIG " NOT NULL DEFAULT 0, "         \
    "chat_id TEXT NOT NULL, text TEXT NOT NULL, created_at " BIG " NOT NULL, sent_at " BIG ")",   \
        "CREATE INDEX IF NOT EXISTS idx_outbox_pending ON outbox(id) WHERE sent_at IS NULL",      \
  }
inline constexpr const char* kOutbox[] = CORVANTIS_OUTBOX_SQL("INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER");

// The claim's pick, newest approval first, read off an index of the approved tasks alone: without
// it every claim sorts the whole queue, and the claims of a deep one slow down with its length.
inline constexpr const char* kClaimIndex[] = {
    "CREATE INDEX IF NOT EXISTS idx_tasks_approved ON tasks(updated_at DESC, id DESC) WHERE status = 'approved'"};

}  // namespace corvantis::storage
