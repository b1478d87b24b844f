// The pull requests stored with a task: one record per repository, a failed retry keeps the
// address it had, and they go with the task.
#include "store_fixture.h"

using namespace storetest;
using corvantis::storage::PullRequestRecord;

TEST_F(StoreTest, PullRequestsPerRepositoryKeepTheirAddressThroughAFailedRetry) {
  auto task = NewTask("7");
  auto other = NewTask("8");
  EXPECT_EQ(*store_->GetPullRequests(ctx_, task.ID), std::vector<PullRequestRecord>{});

  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"web", "", "gitea: access denied", 1}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"api", "https://h/team/api/pulls/1", "", 1}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, other.ID, {"api", "https://h/team/api/pulls/2", "", 3}));
  // The retry opens web's request and fails on api: api's address stays, with the reason.
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"web", "https://h/team/web/pulls/5", "", 2}));
  ASSERT_FALSE(store_->PutPullRequest(ctx_, task.ID, {"api", "", "gitea: host unreachable", 2}));

  EXPECT_EQ(*store_->GetPullRequests(ctx_, task.ID),
            (std::vector<PullRequestRecord>{{"web", "https://h/team/web/pulls/5", "", 2},
                                            {"api", "https://h/team/api/pulls/1", "gitea: host unreachable", 2}}));
  ASSERT_FALSE(store_->DeleteTask(ctx_, task.ID));
  EXPECT_EQ(Query("SELECT group_concat(task_id || ':' || repo) FROM task_pull_requests"),
            std::to_string(other.ID) + ":api");
}
