// Exceptions inside the worker's threads: a run that throws ends its task "failed" with its owner
// told and frees its slot.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/format.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

class Throwing : public WorkerEnv {
 protected:
  base::ContextPtr ctx = base::Background();
};

TEST_F(Throwing, ARunThatThrowsEndsFailedAndTheSlotIsFreed) {
  CreateRepo("api");
  CreateRepo("web");
  auto bad = ApprovedTask({"api"}, "bad");
  runner_->Add("dev", [](const base::ContextPtr&, const std::string& prompt) -> base::Result<opencode::Result> {
    // Only the first task's run breaks; the second one works.
    if (prompt.find("feat/bad") != std::string::npos) throw std::runtime_error("dev runner broke: bad_alloc");
    return opencode::Result{opencode::RunEnd::Answered, "готово", ""};
  });
  runner_->Add("reviewer", Answer(Verdict(true)));
  opts_.MaxJobs = 1;
  opts_.Interval = std::chrono::milliseconds(20);
  W().Start(ctx);

  ASSERT_TRUE(WaitFor([&] { return StoredStatus(bad.ID) == "failed"; })) << logs_->Text();
  ASSERT_TRUE(WaitFor([&] {
    return logs_->Count(base::Format("worker: task {}: W5: run aborted by an exception: dev runner broke: bad_alloc\n",
                                     bad.ID)) == 1;
  })) << logs_->Text();
  // The owner hears the same closing message as for any other failure, and the post-mortem follows.
  ASSERT_TRUE(WaitFor([&] { return runner_->CallsOf("postmortem").size() == 1; }));
  auto texts = notifier_->Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], base::Format("Задача #{}: running", bad.ID));
  EXPECT_EQ(texts[1], base::Format("Задача #{}: failed", bad.ID));
  EXPECT_EQ(events_->StatusChanges(bad.ID), (std::vector<std::string>{"approved→running", "running→failed"}));

  // The only slot was given back: the next task runs to its end.
  auto good = ApprovedTask({"web"}, "good");
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(good.ID) == "success"; })) << logs_->Text();
}

}  // namespace
}  // namespace corvantis::worker
