#include "desktop/task_list.h"

#include <QAbstractListModel>
#include <QItemSelectionModel>
#include <QListView>

#include "ui/texts.h"

namespace corvantis::desktop {

class TaskListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(tasks.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || index.row() < 0 || index.row() >= static_cast<int>(tasks.size())) return {};
    return QString::fromStdString(text(index.row()));
  }
  std::string text(int row) const {
    const auto& t = tasks[static_cast<std::size_t>(row)];
    return ui::TaskTitle(t) + "\n" + t.Status;
  }
  void reset(std::vector<storage::Task> next) {
    beginResetModel();
    tasks = std::move(next);
    endResetModel();
  }

  std::vector<storage::Task> tasks;
};

TaskListPanel::TaskListPanel() {
  list_ = new QListView;
  model_ = new TaskListModel(list_);
  list_->setModel(model_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setUniformItemSizes(true);  // rows are measured once, not per task
  list_->setSpacing(2);
  QObject::connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, list_,
                   [this] { selectionChanged(); });
}

TaskListPanel::~TaskListPanel() { delete list_.data(); }

QWidget* TaskListPanel::Widget() const { return list_; }

int TaskListPanel::Count() const { return static_cast<int>(model_->tasks.size()); }

std::string TaskListPanel::RowText(int i) const {
  if (i < 0 || i >= Count()) return {};
  return model_->text(i);
}

void TaskListPanel::SetTasks(std::vector<storage::Task> tasks) {
  quiet_ = true;
  model_->reset(std::move(tasks));
  int row = -1;
  for (int i = 0; i < Count(); ++i) {
    if (selectedID_ != 0 && model_->tasks[static_cast<std::size_t>(i)].ID == selectedID_) {
      row = i;
      break;
    }
  }
  if (row >= 0) {
    list_->setCurrentIndex(model_->index(row));
  } else {
    selectedID_ = 0;
  }
  quiet_ = false;
}

void TaskListPanel::Select(int64_t id) {
  for (int i = 0; i < Count(); ++i) {
    if (model_->tasks[static_cast<std::size_t>(i)].ID == id) {
      list_->setCurrentIndex(model_->index(i));
      return;
    }
  }
  quiet_ = true;
  list_->clearSelection();
  list_->setCurrentIndex(QModelIndex());
  selectedID_ = 0;
  quiet_ = false;
}

void TaskListPanel::selectionChanged() {
  if (quiet_) return;
  const auto rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) {
    selectedID_ = 0;
    return;
  }
  picked(rows.front().row());
}

void TaskListPanel::picked(int row) {
  if (row < 0 || row >= Count()) return;
  const int64_t id = model_->tasks[static_cast<std::size_t>(row)].ID;
  if (id == selectedID_) return;
  selectedID_ = id;
  if (onSelect_) onSelect_(id);
}

}  // namespace corvantis::desktop
