#pragma once
// Waiting on a condition with a deadline, for tests that watch other threads.
#include <chrono>
#include <functional>
#include <thread>

namespace corvantis::testutil {

// Polls pred every step until it holds or limit passes; returns pred's last value. The limit
// only matters when a test fails, and is generous for the sanitizer builds.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(15),
                      std::chrono::steady_clock::duration step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace corvantis::testutil
