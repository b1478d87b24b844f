// The program's stop while tasks run: runs are cancelled and cut without a trace of the stop in
// the task, except a push under way, which is given the grace period to finish.
#include <gtest/gtest.h>

#include <future>

#include "base/format.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Stop : public WorkerEnv {
 protected:
  std::string T(const storage::Task& t, const std::string& rest) { return base::Format("Задача #{}: ", t.ID) + rest; }

  // Starts the worker and waits until the run has reached the given agent.
  void StartAndWaitFor(const std::string& agent) {
    opts_.Interval = 50ms;
    W().Start(base::Background());
    ASSERT_TRUE(WaitFor([&] { return !runner_->CallsOf(agent).empty(); })) << logs_->Text();
  }

};

// An agent run is cut: the runner gives up (-1) when the context ends, as the real one does.
ScriptedRunner::Step UntilCancelled() {
  return [](const base::ContextPtr& ctx, const ScriptedRunner::Call&) -> base::Result<opencode::Result> {
    ctx->Wait();
    return opencode::Result{opencode::RunEnd::Abandoned, "", "ses_cut"};
  };
}

TEST_F(Stop, RunCutMidAgentStaysRunningAndTellsNobody) {
  struct Case {
    std::string name, agent;
  };
  for (const Case& c : {Case{"dev working", "dev"}, Case{"reviewer working", "reviewer"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CreateRepo("api");
    auto task = ApprovedTask({"api"});
    runner_->Add("dev", c.agent == "dev" ? UntilCancelled() : DevCommits(Worktree(), {"api"}, "f.txt", "f\n"));
    runner_->Add("reviewer", UntilCancelled());
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFor(c.agent));

    W().Shutdown(10s);

    EXPECT_EQ(StoredStatus(task.ID), "running");
    std::vector<std::string> told = {T(task, "running")};
    if (c.agent == "reviewer") told.push_back(T(task, "dev → reviewer (итерация 1)"));
    EXPECT_EQ(notifier_->Texts(), told);
    EXPECT_EQ(events_->StatusChanges(task.ID), std::vector<std::string>{"approved→running"});
    EXPECT_TRUE(runner_->CallsOf("postmortem").empty());
    for (const auto& t : Traces(task.ID)) EXPECT_NE(t.Agent, "postmortem");
    EXPECT_NE(logs_->Text().find(base::Format("worker: task {}: прервана остановкой программы", task.ID)),
              std::string::npos)
        << logs_->Text();
  }
}

// A push under way when the stop comes: finished within the grace (the task ends "success" and
// its owner is told), or cut when the grace runs out first (the task stays "running").
TEST_F(Stop, PushUnderWayGetsTheGrace) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    bool pushed;
  };
  for (const Case& c : {Case{"within the grace", 10000ms, true}, Case{"grace over", 300ms, false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CreateRepo("api");
    auto task = ApprovedTask({"api"}, "t1");
    runner_->Add("dev", DevCommits(Worktree(), {"api"}, "f.txt", "f\n"));
    runner_->Add("reviewer", Answer(Verdict(true)));
    server_->StallPushes("api", true);
    opts_.Interval = 50ms;
    W().Start(base::Background());
    ASSERT_TRUE(WaitFor([&] { return server_->HeldPushes() > 0; })) << logs_->Text();

    auto stopped = std::async(std::launch::async, [&] { W().Shutdown(c.grace); });
    if (c.pushed) {
      // The stop waits for the push rather than cutting it.
      EXPECT_EQ(stopped.wait_for(500ms), std::future_status::timeout);
      server_->StallPushes("api", false);
    }
    stopped.get();
    server_->StallPushes("api", false);

    if (c.pushed) {
      EXPECT_EQ(StoredStatus(task.ID), "success");
      EXPECT_EQ(notifier_->Texts().back(), T(task, "success"));
      EXPECT_EQ(server_->BareGit("api", {"log", "--format=%s", "feat/t1"}).output, "dev: f.txt\ninitial");
    } else {
      EXPECT_EQ(StoredStatus(task.ID), "running");
      EXPECT_EQ(notifier_->Texts().back(), T(task, "dev → reviewer (итерация 1)"));
    }
    EXPECT_TRUE(runner_->CallsOf("postmortem").empty());
  }
}

}  // namespace
}  // namespace corvantis::worker
