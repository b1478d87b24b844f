#pragma once
// The window's Store over the task store.
#include <memory>

#include "storage/storage.h"
#include "ui/window.h"

namespace corvantis::ui {

class DBStore : public Store {
 public:
  explicit DBStore(std::shared_ptr<storage::Storage> s) : s(std::move(s)) {}

  base::Result<std::vector<storage::HistoryMsg>> GetHistory(const base::ContextPtr& ctx, int64_t taskID) override;
  // An empty task and the store's error when it cannot be read.
  base::Result<storage::Task> GetTask(const base::ContextPtr& ctx, int64_t taskID) override;
  base::Result<std::vector<storage::Trace>> GetTraces(const base::ContextPtr& ctx, int64_t taskID) override;
  // At most 200 tasks of every chat and status, newest change first.
  base::Result<std::vector<storage::Task>> ListTasks(const base::ContextPtr& ctx) override;
  // What each run of the task spent ("Расход dev: …", a repeated agent numbered) and, last, the
  // task's total, its dialogue's analyst runs included; nothing for what spent nothing.
  std::vector<std::string> StateLines(const base::ContextPtr& ctx, const storage::Task& task,
                                      const std::vector<storage::Trace>& traces) override;

  std::shared_ptr<storage::Storage> s;
};

std::shared_ptr<DBStore> NewDBStore(std::shared_ptr<storage::Storage> s);

}  // namespace corvantis::ui
