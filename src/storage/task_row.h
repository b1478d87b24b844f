#pragma once
// Internal: the task columns every task query reads, in the order ReadTaskRow expects.
#include "base/error.h"
#include "storage/conn.h"
#include "storage/models.h"

#define CORVANTIS_TASK_COLUMNS \
  "id, chat_id, title, goal, repo, repos, why, ac, steps, task_tag, status, created_at, updated_at"

namespace corvantis::storage {

// Reads the task columns from the current row, starting at column 0.
[[nodiscard]] base::Error ReadTaskRow(const Stmt& st, Task& t);

}  // namespace corvantis::storage
