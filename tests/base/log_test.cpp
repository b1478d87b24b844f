#include "base/log.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "testutil/gate.h"

namespace corvantis::base {
namespace {

using namespace std::chrono_literals;

// Holds every line that says "slow" until the gate opens; keeps the rest.
class HoldingOutput : public LogOutput {
 public:
  testutil::Gate gate;
  void Write(std::string_view data) override {
    if (data.find("slow") != std::string_view::npos) gate.Enter();
    std::lock_guard lk(mu_);
    text_.append(data);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// An output stuck on one thread's line does not hold up another thread's line, and an output
// that logs from inside its own write does not lock itself up.
TEST(Log, AStuckOutputHoldsUpNoOtherLine) {
  auto held = std::make_shared<HoldingOutput>();
  const auto prev = GetLogOutput();
  SetLogOutput(held);
  std::thread slow([] { Log("slow line"); });
  ASSERT_TRUE(held->gate.WaitEntered());
  auto fast = std::async(std::launch::async, [] { Log("fast line"); });
  const bool done = fast.wait_for(10s) == std::future_status::ready;
  held->gate.Open();
  slow.join();
  fast.wait();
  SetLogOutput(prev);
  EXPECT_TRUE(done) << "a line waited for another output's write";
  EXPECT_NE(held->Text().find("fast line\n"), std::string::npos);
  EXPECT_NE(held->Text().find("slow line\n"), std::string::npos);
}

TEST(Log, AnOutputMayLogFromItsWrite) {
  struct Echo : LogOutput {
    std::string seen;
    void Write(std::string_view data) override {
      seen.append(data);
      if (data.find("first") != std::string_view::npos) Log("second");
    }
  };
  auto echo = std::make_shared<Echo>();
  const auto prev = GetLogOutput();
  SetLogOutput(echo);
  // Detached: were the logger to lock itself up, the test still ends and says so.
  auto finished = std::make_shared<std::promise<void>>();
  auto first = finished->get_future();
  std::thread([finished] {
    Log("first");
    finished->set_value();
  }).detach();
  const bool done = first.wait_for(10s) == std::future_status::ready;
  SetLogOutput(prev);
  ASSERT_TRUE(done) << "logging from an output locked the logger";
  EXPECT_NE(echo->seen.find("first\n"), std::string::npos);
  EXPECT_NE(echo->seen.find("second\n"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::base
