#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_FALSE(ctx->SleepFor(seconds(30)));
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  t.join();
  auto [other, c2] = WithCancel(Background());
  EXPECT_TRUE(other->SleepFor(1ms));
}

TEST(Context, ValuesAndCustomCause) {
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
