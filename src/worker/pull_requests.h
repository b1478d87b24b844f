#pragma once
// The pull (merge) requests of a finished task on the team's git host: one per repository, from
// the task branch into the main line, titled with the task's title, its body the goal, reason,
// acceptance criteria, review rounds and the other repositories' requests. An open request of
// the same branch is updated, never duplicated, so running this again (a retry) is safe.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "events/store.h"
#include "forge/forge.h"
#include "model/criteria.h"
#include "storage/models.h"

namespace corvantis::worker {

struct PullRequestLink {
  std::string repo;
  std::string url;  // empty: none could be opened
};

// The request's text. rounds <= 0 leaves the review line out; others are the task's other
// repositories with their requests; verdicts, when the last review gave them, mark each
// acceptance criterion met or not; checks, when not empty, are the result lines of the
// repository's checks the last round passed; followUps > 0 says how many runs the team's
// comments made.
std::string RenderPullRequestBody(const storage::Task& task, int rounds, const std::vector<PullRequestLink>& others,
                                  const std::vector<model::CriterionVerdict>& verdicts = {},
                                  const std::string& checks = {}, int followUps = 0);

class PullRequests {
 public:
  PullRequests(std::shared_ptr<events::Store> store, forge::Options o);
  // False with git.forge "none": nothing is opened.
  bool Enabled() const { return client_.enabled(); }

  // Opens or updates the requests of the task's repositories, stores their addresses (or why
  // not) with the task, logs each outcome, and returns the owner's message: one line per
  // repository. rounds < 0 takes the rounds stored by an earlier attempt. Never fails the task.
  std::string Open(const base::ContextPtr& ctx, const storage::Task& task, int rounds) const;
  // Posts text on the conversation of the repository's request number.
  [[nodiscard]] base::Error Reply(const base::ContextPtr& ctx, const std::string& repo, int64_t number,
                                  const std::string& text) const {
    return client_.Reply(ctx, repo, number, text);
  }

 private:
  std::shared_ptr<events::Store> store_;
  forge::Client client_;
};

}  // namespace corvantis::worker
