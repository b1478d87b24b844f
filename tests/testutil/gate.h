#pragma once
// A gate that holds threads of the code under test until the test opens it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvantis::testutil {

class Gate {
 public:
  // Marks the gate entered, then waits until it is open.
  void Enter() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // Waits until it is open.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  // Whether a thread entered within limit.
  bool WaitEntered(std::chrono::steady_clock::duration limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace corvantis::testutil
