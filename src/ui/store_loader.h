#pragma once
// Reads the store for the window on a thread of its own, so the interface thread never waits
// on the database or its lock. Asks are coalesced: however many arrive while a read runs, the
// list is read once more and each task once. Answers collect until the interface thread takes
// them all at once; only the first answer after a take calls wake, which must hand a take over
// to the interface thread and return at once.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ui/window.h"
#include "ui/window_model.h"

namespace corvantis::ui {

class StoreLoader : public Loads {
 public:
  struct Answers {
    std::optional<base::Result<std::vector<storage::Task>>> List;
    std::vector<TaskView> Tasks;
  };

  StoreLoader(std::shared_ptr<Store> store, std::function<void()> wake);
  // Waits for a read in progress.
  ~StoreLoader() override;
  StoreLoader(const StoreLoader&) = delete;
  StoreLoader& operator=(const StoreLoader&) = delete;

  void LoadList() override;
  void LoadTask(int64_t id, bool withHistory) override;

  // Everything read since the last take, oldest first; the next answer wakes again.
  Answers Take();
  // Hands answers to the model.
  static void Apply(Answers a, WindowModel& m);

 private:
  void loop();
  TaskView read(int64_t id, bool withHistory);

  std::shared_ptr<Store> store_;
  std::function<void()> wake_;
  base::ContextPtr ctx_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool wantList_ = false;
  std::map<int64_t, bool> wantTasks_;  // id → with history
  Answers done_;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace corvantis::ui
