// What a task run publishes through the store it writes to: each commit once, after it.
#include <gtest/gtest.h>

#include "testutil/event_recorder.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

class StoreEvents : public WorkerEnv {
 protected:
  void SetUp() override {
    WorkerEnv::SetUp();
    // Store events and the worker's own status events on one recorder, in the order they happen.
    opts_.Store = events::NewStore(store_, rec_);
    opts_.Events = rec_;
  }

  base::ContextPtr ctx = base::Background();
  std::shared_ptr<testutil::EventRecorder> rec_ = std::make_shared<testutil::EventRecorder>();
};

TEST_F(StoreEvents, ARunPublishesEachCommitOnce) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "ev1");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "a.txt", "a\n", "ses_dev"));
  runner_->Add("reviewer", Answer(Verdict(true)));

  ASSERT_FALSE(RunTask(task, ctx));

  const std::string n = std::to_string(task.ID);
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{
                               "TaskStatusChanged " + n + " approved>running",
                               "TraceAppended " + n + " dev:running",
                               "TraceAppended " + n + " dev:success",
                               "TraceAppended " + n + " reviewer:running",
                               "TraceAppended " + n + " reviewer:success",
                               "TaskStatusChanged " + n + " running>success",
                           }));
}

TEST_F(StoreEvents, ARefusedClaimPublishesNothing) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "ev2");
  // Cancelled after the poll listed it: the run's claim ("running") is refused by the store.
  storage::Task stored = task;
  stored.Status = model::StatusCancelled;
  ASSERT_FALSE(store_->UpdateTask(ctx, stored));

  base::Error err = RunTask(task, ctx);
  ASSERT_TRUE(base::Is(err, ErrUpdate)) << err.Message();
  EXPECT_EQ(err.Message().rfind("W4: update error: set running: S3: invalid status transition", 0), 0u) << err.Message();
  EXPECT_TRUE(rec_->All().empty()) << rec_->Lines().front();
  EXPECT_TRUE(runner_->Calls().empty());
}

}  // namespace
}  // namespace corvantis::worker
