/*
 * Checks the record of a task's latest steps and how a context carries it. A session opens with
 * Start, takes steps through Observe, is read as a copy through Snap and ends with Finish; outside
 * that span steps are dropped and Snap is empty. The binding test covers the other half: WithLive
 * attaches a registry and a task id to a context, and LiveFrom finds them again further down.
 */
#include "opencode/live.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::opencode {
namespace {

LiveStep step(const std::string& text) { return LiveStep{"text", text, std::chrono::system_clock::now()}; }

TEST(LiveRegistry, KeepsTheNewestFiftyStepsInOrder) {
  LiveRegistry reg;
  reg.Start(7, "dev");
  std::chrono::system_clock::time_point beforeLast;
  for (int i = 1; i <= 60; ++i) {
    // Read before step() stamps the last step, so beforeLast and afterLast bracket the record's
    // time whichever clock reading it keeps.
    if (i == 60) beforeLast = std::chrono::system_clock::now();
    reg.Observe(7, step("s" + std::to_string(i)));
  }
  auto afterLast = std::chrono::system_clock::now();

  auto snap = reg.Snap(7);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Agent, "dev");
  ASSERT_EQ(snap->Steps.size(), 50u);
  // Sixty steps into room for fifty drop s1 to s10, so index 0 holds s11 and index 49 holds s60.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(snap->Steps[i].Text, "s" + std::to_string(i + 11));
  EXPECT_GE(snap->Last, beforeLast);
  EXPECT_LE(snap->Last, afterLast);
}

TEST(LiveRegistry, SessionLifecycle) {
  LiveRegistry reg;
  reg.Observe(1, step("before start"));
  EXPECT_FALSE(reg.Snap(1).has_value());

  reg.Start(1, "dev");
  reg.Observe(1, step("old"));
  reg.Start(1, "reviewer");  // a new run replaces the old record
  reg.Observe(1, step("new"));
  reg.Observe(2, step("other task has no session"));

  auto snap = reg.Snap(1);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Agent, "reviewer");
  ASSERT_EQ(snap->Steps.size(), 1u);
  EXPECT_EQ(snap->Steps[0].Text, "new");
  EXPECT_FALSE(reg.Snap(2).has_value());

  reg.Finish(1);
  reg.Observe(1, step("after finish"));
  EXPECT_FALSE(reg.Snap(1).has_value());
}

TEST(LiveRegistry, SnapshotIsIndependentOfLaterSteps) {
  LiveRegistry reg;
  reg.Start(3, "dev");
  for (int i = 0; i < 50; ++i) reg.Observe(3, step("a" + std::to_string(i)));
  auto snap = reg.Snap(3);
  // The record is already full, so these ten push out a0 to a9; a snapshot sharing its storage
  // would now begin at a10.
  for (int i = 0; i < 10; ++i) reg.Observe(3, step("b" + std::to_string(i)));
  reg.Finish(3);

  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->Steps.size(), 50u);
  EXPECT_EQ(snap->Steps.front().Text, "a0");
  EXPECT_EQ(snap->Steps.back().Text, "a49");
}

TEST(LiveBinding, FoundThroughDerivedContextsOnly) {
  auto reg = NewLiveRegistry();
  auto bound = WithLive(base::Background(), reg, 42);
  auto [child, cancel] = base::WithCancel(bound);
  static const int otherKey = 0;
  auto deeper = base::WithValue(child, &otherKey, std::string("unrelated"));

  auto b = LiveFrom(deeper);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Registry, reg);
  EXPECT_EQ(b->TaskID, 42);

  EXPECT_FALSE(LiveFrom(base::Background()).has_value());
  // The right type under another key is not found: the lookup goes by key.
  EXPECT_FALSE(LiveFrom(base::WithValue(base::Background(), &otherKey, LiveBinding{reg, 1})).has_value());
  EXPECT_FALSE(LiveFrom(WithLive(base::Background(), nullptr, 5)).has_value());
  cancel();
}

}  // namespace
}  // namespace corvantis::opencode
