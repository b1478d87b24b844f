/*
 * Exercises the cancellable context: an end passes from parent to child, runs the registered
 * callbacks, wakes sleepers and leaves an error that tells a cancellation, a deadline and a custom
 * cause apart. Callback removal is tried from inside the ending thread and from another one, where
 * a mutex, a condition variable and two flags hold a callback open while its removal is attempted.
 * Waits have wide upper bounds, so passing does not hang on exact timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

using namespace corvantis::base;
using namespace std::chrono;

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, childCancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  child->OnDone([&] { calls++; });
  EXPECT_FALSE(child->Done());
  EXPECT_FALSE(child->Err());
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  child->OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(Background()->Done());
}

// What a callback reaches may go once its registration is removed: one removed before its turn
// never runs, one running on another thread is waited for, and one may remove itself.
TEST(Context, RemovedCallbackNeitherRunsNorIsStillRunning) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    uint64_t second = 0;
    bool secondRan = false;
    // Depends on callbacks running in the order they were registered. The id is captured by
    // reference because second gets its value only on the next line.
    uint64_t first = ctx->OnDone([&] { ctx->RemoveOnDone(second); });
    second = ctx->OnDone([&] { secondRan = true; });
    uint64_t self = 0;
    // If removal waited for the running callback here too, it would wait for itself and cancel()
    // would never return.
    self = ctx->OnDone([&] { ctx->RemoveOnDone(self); });
    cancel();
    EXPECT_FALSE(secondRan);
    ctx->RemoveOnDone(first);  // after the end: nothing left, nothing to wait for
    ctx->RemoveOnDone(ctx->OnDone([] {}));  // 0: it ran at once
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    std::atomic<bool> finished{false};
    uint64_t reg = ctx->OnDone([&] {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      finished = true;
    });
    std::thread canceller([c = cancel] { c(); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&] { return started; }));
    }
    std::atomic<bool> removed{false};
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
      ctx->RemoveOnDone(reg);
      // A plain bool is enough: the test reads it only after remover.join(), which orders this
      // write before that read.
      finishedWhenRemoved = finished;
      removed = true;
    });
    // The remover must still be waiting while the callback runs.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load());
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    remover.join();
    canceller.join();
    EXPECT_TRUE(finishedWhenRemoved);
  }
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_TRUE(ctx->Wait(seconds(5)));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
}

TEST(Context, SleepIsInterruptedByCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = steady_clock::now();
  // SleepFor returns true when the full time passed, the opposite sense of Wait, which returns
  // true when the context ended. Here the cancel after 20 ms cuts the 30 s short, so it is false;
  // the undisturbed 1 ms below gives true.
  EXPECT_FALSE(ctx->SleepFor(seconds(30)));
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  t.join();
  auto [other, c2] = WithCancel(Background());
  EXPECT_TRUE(other->SleepFor(1ms));
}

TEST(Context, ValuesAndCustomCause) {
  // Keys are told apart by address, not by value: both hold 0, yet a value stored under keyA is
  // not found under keyB.
  static const int keyA = 0, keyB = 0;
  auto withA = WithValue(Background(), &keyA, std::string("a"));
  auto [child, cancel] = WithCancel(withA);
  ASSERT_NE(child->Value(&keyA), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child->Value(&keyA)), "a");
  EXPECT_EQ(child->Value(&keyB), nullptr);
  Error cause = Error::New("stopped");
  child->Cancel(cause);
  EXPECT_TRUE(Is(child->Err(), cause));
  EXPECT_FALSE(withA->Done());
}
