// The pull requests stored with a task: one record per repository, a failed retry keeps the
// address it had, and they go with the task.
#include "store_fixture.h"

using namespace storetest;
using corvantis::storage::PullRequestRecord;

TEST_F(StoreTest, PullRequestsPerRepositoryKeepTheirAddressThroughAFailedRetry) {
  auto task = NewTask("7");
  auto other = NewTask("8");
  EXPECT_EQ(*store_->GetPullRequests(ctx_, task.ID), std::vector<PullRequestRecord>{});

  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"web", "", "gitea: доступ запрещён", 1}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"api", "https://h/team/api/pulls/1", "", 1}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, other.ID, {"api", "https://h/team/api/pulls/2", "", 3}));
  // The retry opens web's request and fails on api: api's address stays, with the reason.
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"web", "https://h/team/web/pulls/5", "", 2}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"api", "", "gitea: сервер недоступен", 2}));

  EXPECT_EQ(*store_->GetPullRequests(ctx_, task.ID),
            (std::vector<PullRequestRecord>{{"web", "https://h/team/web/pulls/5", "", 2},
                                            {"api", "https://h/team/api/pulls/1", "gitea: сервер недоступен", 2}}));
  ASSERT_FALSE(store_->DeleteTask(ctx_, task.ID));
  EXPECT_EQ(Query("SELECT group_concat(task_id || ':' || repo) FROM task_pull_requests"),
            std::to_string(other.ID) + ":api");
}

TEST_F(StoreTest, WatchedRequestsAreTheOpenOnesOfSuccessfulTasks) {
  using corvantis::storage::PullRequestWatch;
  auto done = NewTask("7");
  auto running = NewTask("7");
  ForceStatus(done.ID, "success");
  ForceStatus(running.ID, "running");
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"api", "https://h/api/pulls/4", "", 1, 4}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"web", "https://h/web/pulls/5", "", 1, 5}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"old", "https://h/old/pulls/1", "", 1}));  // number unknown
  ASSERT_FALSE(store_->PutPullRequest(ctx_, running.ID, {"api", "https://h/api/pulls/6", "", 1, 6}));
  ASSERT_FALSE(store_->SetPullRequestWatch(ctx_, done.ID, "web", PullRequestWatch{"merged", 1, 2, 3}));
  ASSERT_FALSE(store_->SetPullRequestWatch(ctx_, done.ID, "api", PullRequestWatch{"", 10, 20, 30}));

  auto watched = store_->ListWatchedPullRequests(ctx_);
  ASSERT_TRUE(watched) << watched.error().Message();
  ASSERT_EQ(watched->size(), 1u);
  EXPECT_EQ((*watched)[0].TaskID, done.ID);
  EXPECT_EQ((*watched)[0].PR, (PullRequestRecord{"api", "https://h/api/pulls/4", "", 1, 4, {"", 10, 20, 30}}));

  // Updating the text keeps what was seen; a new request (the old one merged) is watched afresh.
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"api", "https://h/api/pulls/4", "", 2, 4}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, done.ID, {"web", "https://h/web/pulls/9", "", 2, 9}));
  auto prs = store_->GetPullRequests(ctx_, done.ID);
  ASSERT_TRUE(prs);
  EXPECT_EQ((*prs)[0].Watch, (PullRequestWatch{"", 10, 20, 30}));
  EXPECT_EQ((*prs)[1].Number, 9);
  EXPECT_EQ((*prs)[1].Watch, (PullRequestWatch{"", 1, 2, 3}));
  EXPECT_EQ(store_->ListWatchedPullRequests(ctx_)->size(), 2u);
}

TEST_F(StoreTest, AFollowUpStartsOnlyFromSuccessAndKeepsItsCommentsUntilItEnds) {
  using corvantis::storage::FollowUp;
  using corvantis::storage::PullRequestWatch;
  auto task = NewTask("7");
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"api", "https://h/api/pulls/4", "", 1, 4}));
  EXPECT_EQ(*store_->GetFollowUp(ctx_, task.ID), FollowUp{});

  // Not yet finished: refused, and nothing of it is written.
  ForceStatus(task.ID, "running");
  auto refused = store_->StartFollowUp(ctx_, task.ID, "fix it", {{"api", PullRequestWatch{"", 5, 0, 0}}});
  EXPECT_TRUE(corvantis::base::Is(refused, corvantis::storage::ErrInvalidTransition)) << refused.Message();
  EXPECT_EQ(*store_->GetFollowUp(ctx_, task.ID), FollowUp{});
  EXPECT_EQ(store_->GetPullRequests(ctx_, task.ID)->at(0).Watch, PullRequestWatch{});

  ForceStatus(task.ID, "success");
  ASSERT_FALSE(store_->StartFollowUp(ctx_, task.ID, "fix it", {{"api", PullRequestWatch{"", 5, 0, 0}}}));
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = " + std::to_string(task.ID)), "approved");
  EXPECT_EQ(*store_->GetFollowUp(ctx_, task.ID), (FollowUp{1, "fix it"}));
  EXPECT_EQ(store_->GetPullRequests(ctx_, task.ID)->at(0).Watch, (PullRequestWatch{"", 5, 0, 0}));
  ASSERT_FALSE(store_->EndFollowUp(ctx_, task.ID));
  EXPECT_EQ(*store_->GetFollowUp(ctx_, task.ID), (FollowUp{1, ""}));

  ForceStatus(task.ID, "success");
  ASSERT_FALSE(store_->StartFollowUp(ctx_, task.ID, "and this", {}));
  EXPECT_EQ(*store_->GetFollowUp(ctx_, task.ID), (FollowUp{2, "and this"}));
  ASSERT_FALSE(store_->DeleteTask(ctx_, task.ID));
  EXPECT_EQ(Query("SELECT count(*) FROM task_followups"), "0");
}
