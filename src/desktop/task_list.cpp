/*
 * Shows the tasks through a list view over a model that holds them in a vector, and tells the
 * user's choices from marks set by code. SetTasks swaps the vector inside a model reset, which
 * drops the selection, then calls Select to mark a row again. Both raise quiet_, so that a
 * currentChanged signal arising there is not reported through onPick_.
 */
#include "desktop/task_list.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QItemSelectionModel>
#include <QListView>

#include "desktop/qt_text.h"
#include "ui/texts.h"

namespace corvantis::desktop {

class TaskListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent) const override {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(tasks.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || index.row() < 0 || index.row() >= static_cast<int>(tasks.size())) return {};
    const auto& t = tasks[static_cast<std::size_t>(index.row())];
    return q(ui::TaskTitle(t) + "\n" + t.Status);
  }
  void reset(std::vector<storage::Task> next) {
    // The vector may change only between the begin and end calls, so the view drops its old
    // indexes and none points past a shorter list.
    beginResetModel();
    tasks = std::move(next);
    endResetModel();
  }
  int rowOf(int64_t id) const {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i].ID == id) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<storage::Task> tasks;
};

TaskListPanel::TaskListPanel() {
  list_ = new QListView;
  list_->setObjectName("tasks");
  model_ = new TaskListModel(list_);
  list_->setModel(model_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setUniformItemSizes(true);  // rows are measured once, not per task
  list_->setSpacing(2);
  QObject::connect(list_, &QListView::clicked, list_, [this](const QModelIndex& i) { picked(i.row()); });
  QObject::connect(list_, &QListView::activated, list_, [this](const QModelIndex& i) { picked(i.row()); });
  // Moving with the keys picks as well; a press of the mouse is reported by its click.
  QObject::connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, list_,
                   [this](const QModelIndex& i) {
                     if (!quiet_ && QApplication::mouseButtons() == Qt::NoButton) picked(i.row());
                   });
}

TaskListPanel::~TaskListPanel() { delete list_.data(); }

QWidget* TaskListPanel::Widget() const { return list_; }

void TaskListPanel::SetTasks(std::vector<storage::Task> tasks, int64_t selected) {
  quiet_ = true;
  model_->reset(std::move(tasks));
  quiet_ = false;
  Select(selected);
}

void TaskListPanel::Select(int64_t id) {
  quiet_ = true;
  // An id of 0 or less means no task and is not looked up.
  const int row = id > 0 ? model_->rowOf(id) : -1;
  if (row >= 0) {
    list_->setCurrentIndex(model_->index(row));
  } else {
    list_->clearSelection();
    list_->setCurrentIndex(QModelIndex());
  }
  quiet_ = false;
}

void TaskListPanel::picked(int row) {
  // Clearing the current row yields an invalid index, whose row is -1.
  if (row < 0 || row >= static_cast<int>(model_->tasks.size())) return;
  // The id is passed by value, so the callback may replace the rows through SetTasks.
  if (onPick_) onPick_(model_->tasks[static_cast<std::size_t>(row)].ID);
}

}  // namespace corvantis::desktop
