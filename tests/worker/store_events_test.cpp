// What a task run publishes through the store it writes to: each commit once, after it.
#include <gtest/gtest.h>
#include <sqlite3.h>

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

// Another worker took the task while the reviewer worked: the run's final write is refused for
// its lease, and nothing about it is published or told.
TEST_F(StoreEvents, AStatusWriteRefusedForTheLeasePublishesNothing) {
  CreateRepo("api");
  auto task = ApprovedTask({"api"}, "ev2");
  runner_->Add("dev", DevCommits(Worktree(), {"api"}, "a.txt", "a\n"));
  runner_->Add("reviewer", [&](const base::ContextPtr&, const std::string&) -> base::Result<opencode::Result> {
    const std::string sql = "UPDATE tasks SET owner = 'other', attempt = attempt + 1 WHERE id = " + std::to_string(task.ID);
    if (!Sql(sql).empty()) {
      return base::Fail(base::Error::New("update failed"));
    }
    return opencode::Result{opencode::RunEnd::Answered, Verdict(true), ""};
  });

  ASSERT_FALSE(RunTask(task, ctx));

  const std::string n = std::to_string(task.ID);
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{
                               "TaskStatusChanged " + n + " approved>running",
                               "TraceAppended " + n + " dev:running",
                               "TraceAppended " + n + " dev:success",
                               "TraceAppended " + n + " reviewer:running",
                               "TraceAppended " + n + " reviewer:success",
                           }));
  EXPECT_EQ(StoredStatus(task.ID), "running");
  for (const auto& text : notifier_->Texts()) EXPECT_EQ(text.find("success"), std::string::npos) << text;
  EXPECT_TRUE(runner_->CallsOf("postmortem").empty());
}

}  // namespace
}  // namespace corvantis::worker
