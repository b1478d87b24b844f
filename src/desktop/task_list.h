#pragma once
// The task list: a model/view list, so its cost does not grow with the number of tasks shown.
// The user's picks (a click, also on the selected row, Enter, or moving with the keys) are
// reported; rows the window marks itself are not.
#include <cstdint>
#include <functional>
#include <vector>

#include <QListView>
#include <QPointer>

#include "storage/models.h"

class QWidget;

namespace corvantis::desktop {

class TaskListModel;

class TaskListPanel {
 public:
  TaskListPanel();
  // Deletes its list unless its window already did.
  ~TaskListPanel();
  TaskListPanel(const TaskListPanel&) = delete;
  TaskListPanel& operator=(const TaskListPanel&) = delete;

  QWidget* Widget() const;
  // Replaces the rows and marks the selected task's row.
  void SetTasks(std::vector<storage::Task> tasks, int64_t selected);
  // Marks the first row of that task; none when it is not listed.
  void Select(int64_t id);
  void OnPick(std::function<void(int64_t)> fn) { onPick_ = std::move(fn); }

 private:
  void picked(int row);

  QPointer<QListView> list_;
  TaskListModel* model_;
  std::function<void(int64_t)> onPick_;
  bool quiet_ = false;
};

}  // namespace corvantis::desktop
