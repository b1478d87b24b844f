#include "ui/db_store.h"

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

}  // namespace corvantis::ui
