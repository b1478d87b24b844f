/*
 * Asks set flags under mu_ and signal the thread; loop moves them out, reads the store unlocked,
 * then relocks to merge the results into done_, which Take empties and Apply feeds to the model.
 * mu_ guards the asks, the answers, stop_ and woken_; it is released during store reads and wake_,
 * so neither holds up a caller.
 */
#include "ui/store_loader.h"

#include <algorithm>

namespace corvantis::ui {

StoreLoader::StoreLoader(std::shared_ptr<Store> store, std::function<void()> wake)
    : store_(std::move(store)), wake_(std::move(wake)), ctx_(base::Background()) {
  // Started in the body, once the members loop uses are built.
  thread_ = std::thread([this] { loop(); });
}

StoreLoader::~StoreLoader() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StoreLoader::LoadList() {
  {
    std::lock_guard lk(mu_);
    wantList_ = true;
  }
  cv_.notify_one();
}

void StoreLoader::LoadTask(int64_t id, bool withHistory) {
  {
    std::lock_guard lk(mu_);
    // An ask without history does not cancel an earlier one with it: true, then false, stays true.
    wantTasks_[id] = wantTasks_[id] || withHistory;
  }
  cv_.notify_one();
}

StoreLoader::Answers StoreLoader::Take() {
  std::lock_guard lk(mu_);
  Answers out = std::move(done_);
  done_ = {};
  woken_ = false;
  return out;
}

void StoreLoader::Apply(Answers a, WindowModel& m) {
  if (a.List) m.ListLoaded(*a.List);
  for (const auto& t : a.Tasks) m.TaskLoaded(t);
}

TaskView StoreLoader::read(int64_t id, bool withHistory) {
  TaskView v;
  v.ID = id;
  auto task = store_->GetTask(ctx_, id);
  if (!task) return v;
  v.Found = true;
  v.Task = std::move(*task);
  if (auto traces = store_->GetTraces(ctx_, id)) {
    v.Traces = std::move(*traces);
    v.TracesRead = true;
  }
  if (withHistory) {
    auto history = store_->GetHistory(ctx_, id);
    // A failed history read gives an empty list, while no value means history was not asked for.
    v.History = history ? std::move(*history) : std::vector<storage::HistoryMsg>{};
  }
  v.Extra = store_->StateLines(ctx_, v.Task, v.Traces);
  return v;
}

void StoreLoader::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || wantList_ || !wantTasks_.empty(); });
    // Checked before the asks, so those still pending at destruction are dropped unread.
    if (stop_) return;
    const bool list = wantList_;
    auto tasks = std::move(wantTasks_);
    wantList_ = false;
    wantTasks_.clear();
    lk.unlock();
    std::optional<base::Result<std::vector<storage::Task>>> listed;
    if (list) listed = store_->ListTasks(ctx_);
    std::vector<TaskView> read_;
    for (const auto& [id, history] : tasks) read_.push_back(read(id, history));
    lk.lock();
    if (listed) done_.List = std::move(*listed);
    for (auto& v : read_) {
      // A later read of the same task replaces the earlier one, keeping a history asked for.
      auto same = std::find_if(done_.Tasks.begin(), done_.Tasks.end(), [&](const TaskView& o) { return o.ID == v.ID; });
      if (same == done_.Tasks.end()) {
        done_.Tasks.push_back(std::move(v));
        continue;
      }
      if (!v.History) v.History = std::move(same->History);
      done_.Tasks.erase(same);
      done_.Tasks.push_back(std::move(v));
    }
    const bool wake = !woken_;
    woken_ = true;
    if (wake && wake_) {
      // Unlocked so that wake_ may call Take or the Load methods without deadlock; asks made
      // meanwhile are caught by the wait condition.
      lk.unlock();
      wake_();
      lk.lock();
    }
  }
}

}  // namespace corvantis::ui
