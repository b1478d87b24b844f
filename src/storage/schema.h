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

}  // namespace corvantis::storage
