#pragma once
// Test helper: runs fn on a detached thread and reports its end through a future. A call that
// wrongly never returns then fails its test on a deadline instead of hanging the whole binary
// (a std::async future would wait for it in its destructor). Capture shared state by value.
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvantis::events::testing {

template <class F>
auto Spawn(F fn) {
  using R = std::invoke_result_t<F&>;
  std::promise<R> done;
  auto f = done.get_future();
  std::thread([fn = std::move(fn), done = std::move(done)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  }).detach();
  return f;
}

}  // namespace corvantis::events::testing
