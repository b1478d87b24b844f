// Tasks whose run an earlier process did not finish: taken up again at start (the task run then
// builds on the branch the cut run may already have pushed).
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "worker/worker.h"

namespace corvantis::worker {

namespace {

constexpr char kCutTraceOutput[] = "прервано перезапуском";
constexpr int kListPage = 50;

}  // namespace

base::Error Worker::ResumeInterrupted(const base::ContextPtr& ctx) {
  if (opts_.Store->Shared()) {
    if (!opts_.TakesTasks) return {};
    if (auto err = takeOverExpired(ctx, kListPage)) return base::Err("worker: прерванные задачи: {}", err);
    return {};
  }
  // One restart time for every task and trace closed now.
  const storage::SQLiteTime at = storage::Now();
  std::set<int64_t> seen;
  for (;;) {
    storage::TaskFilter filter;
    filter.Status = model::StatusRunning;
    filter.Limit = kListPage;
    auto tasks = opts_.Store->ListTasks(ctx, filter);
    if (!tasks) return base::Err("worker: прерванные задачи: {}", tasks.error());
    bool progress = false;
    for (auto& task : *tasks) {
      // A task that could not be taken up stays "running" and would be listed again.
      if (!seen.insert(task.ID).second) continue;
      progress = true;
      resumeOne(ctx, std::move(task), at);
    }
    if (!progress) return {};
  }
}

void Worker::resumeOne(const base::ContextPtr& ctx, storage::Task task, const storage::SQLiteTime& at,
                       const storage::Lease* expired) {
  auto cuts = opts_.Store->GetRunCuts(ctx, task.ID);
  if (!cuts) {
    base::Log("worker: task {}: возобновление: {}", task.ID, cuts.error());
    return;
  }
  storage::RunCuts next = *cuts;
  const bool clean = cuts->CleanStop;
  if (!clean) ++next.CutsInRow;
  next.CleanStop = false;
  const int inRow = next.CutsInRow;
  const bool giveUp = inRow >= kMaxCutsInRow;
  if (giveUp) {
    // The task ends here; should it be retried later, its runs start a fresh count.
    next.CutsInRow = 0;
    next.Resumed = false;
  } else {
    ++next.Resumes;
    next.Resumed = true;
  }
  const model::Status to = giveUp ? model::StatusFailed : model::StatusApproved;
  auto closed = opts_.Store->RecoverCutRun(ctx, task.ID, to, next, kCutTraceOutput, at, expired);
  if (!closed) {
    // Another worker took the expired claim over first: nothing left to do here.
    if (!(expired && base::Is(closed.error(), storage::ErrLeaseLost))) {
      base::Log("worker: task {}: возобновление: {}", task.ID, closed.error());
    }
    return;
  }
  const model::Status from = task.Status;
  task.Status = to;
  deps_.publish(events::TaskStatusChanged{task.ID, from, to});
  if (giveUp) {
    base::Log("worker: task {}: прервана {} раз подряд — больше не перезапускаю (закрыто трасс: {})", task.ID, inRow,
              *closed);
    deps_.notify(ctx, task,
           base::Format("Задача #{}: failed — прервана {} раз подряд, больше не перезапускаю.", task.ID, inRow));
    return;
  }
  base::Log("worker: task {}: прервана {} — запускаю заново (перезапуск {}, подряд без остановки {}, закрыто трасс: {})",
            task.ID, clean ? "остановкой программы" : "без остановки (сбой или kill)", next.Resumes, inRow, *closed);
  deps_.notify(ctx, task, base::Format("Задача #{}: прервана остановкой программы, запускаю заново.", task.ID));
}

}  // namespace corvantis::worker
