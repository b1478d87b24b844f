#pragma once
// The task list: a model/view list, so its cost does not grow with the number of tasks shown.
// A selection event fires when the selected task changes, not when a refresh moves its row.
#include <cstdint>
#include <functional>
#include <string>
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
  // Replaces the rows, keeping the selected task selected when it is still listed.
  void SetTasks(std::vector<storage::Task> tasks);
  // Selects the first row of that task; clears the selection when it is not listed.
  void Select(int64_t id);
  // Called with the task id when the user (or Select) picks another task.
  void OnSelect(std::function<void(int64_t)> fn) { onSelect_ = std::move(fn); }

  int Count() const;
  // "title\nstatus" of row i; empty outside the list.
  std::string RowText(int i) const;
  int64_t SelectedID() const { return selectedID_; }
  QListView* View() const { return list_; }

 private:
  void selectionChanged();
  void picked(int row);

  QPointer<QListView> list_;
  TaskListModel* model_;
  std::function<void(int64_t)> onSelect_;
  int64_t selectedID_ = 0;
  bool quiet_ = false;
};

}  // namespace corvantis::desktop
