#pragma once
// Watches the open pull requests of finished tasks for what the team writes there: new review
// comments by someone other than the token's own account start a follow-up run of the task on
// its branch (the task goes back to "approved" with the comments kept for the dev's prompt).
// What was seen is stored per request, so a restart neither repeats nor misses one.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "forge/forge.h"
#include "storage/models.h"
#include "worker/deps.h"
#include "worker/options.h"

namespace corvantis::worker {

class ReviewWatch {
 public:
  // wake is called after a follow-up run was started (the worker polls at once).
  ReviewWatch(const Options& o, std::function<void()> wake);
  // On when a host kind is set and the poll period is above zero.
  bool Enabled() const { return client_.enabled() && period_.count() > 0; }
  std::chrono::nanoseconds Period() const { return period_; }

  // One pass over every watched request. Safe to call from one thread at a time.
  void Poll(const base::ContextPtr& ctx);

 private:
  void pollTask(const base::ContextPtr& ctx, int64_t taskID, const std::vector<storage::PullRequestRecord>& prs);

  Deps deps_;
  forge::Client client_;
  std::chrono::nanoseconds period_;
  int maxRuns_;
  std::function<void()> wake_;
  std::string me_;  // the token's account, once the host told it
};

}  // namespace corvantis::worker
